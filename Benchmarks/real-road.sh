#!/usr/bin/env bash
# The keystroke road on a real desktop against the simulated one, in one run: Benchmarks/RealRoadBench
# (the program over Mousepad under Xvfb, keys through XTest, stage marks from its debug log) and
# Benchmarks/CoordinatorLatencyBench --tiny-llama (the same sentence, typing rhythm, delay and
# model over the simulated desktop), alternating for --rounds=N rounds (default 2).
#
#   bash Benchmarks/real-road.sh [--rounds=N] [--build DIR] [--model DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build"
model=""
rounds=2
while (($#)); do
  case "$1" in
    --rounds=*) rounds="${1#--rounds=}"; shift ;;
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --model) model="$2"; shift 2 ;;
    *) echo "usage: $0 [--rounds=N] [--build DIR] [--model DIR]" >&2; exit 2 ;;
  esac
done
if [[ -z "$model" ]]; then
  for base in "$here/../shared" "$here/../../shared"; do
    [[ -f "$base/models/tiny-llama/config.json" ]] && model="$(cd "$base/models/tiny-llama" && pwd)" && break
  done
fi
[[ -n "$model" && -f "$model/config.json" ]] || { echo "real-road: no tiny-llama model (pass --model DIR)" >&2; exit 1; }
for program in "$build/Benchmarks/RealRoadBench" "$build/Benchmarks/CoordinatorLatencyBench" \
               "$build/Sources/CorvelApp/velmarin"; do
  [[ -x "$program" ]] || { echo "real-road: $program is missing (build first)" >&2; exit 1; }
done
command -v mousepad >/dev/null || { echo "real-road: mousepad is missing (scripts/install-deps.sh)" >&2; exit 1; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  echo "== round $round: real desktop"
  "$here/scripts/desktop-session.sh" --timeout 200 --app "mousepad --disable-server" -- \
    "$build/Benchmarks/RealRoadBench" --app "$build/Sources/CorvelApp/velmarin" \
    --shared "$(dirname "$(dirname "$model")")" || true
  echo "== round $round: simulated desktop"
  CORVEL_SHARED_DIR="$(dirname "$(dirname "$model")")" "$build/Benchmarks/CoordinatorLatencyBench" --tiny-llama || true
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
