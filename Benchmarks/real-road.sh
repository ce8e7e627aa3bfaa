#!/usr/bin/env bash
# The keystroke road on a real desktop against the simulated one, in one run: Benchmarks/RealRoadBench
# (the program over Mousepad under Xvfb, keys through XTest, stage marks from its debug log) and
# Benchmarks/CoordinatorLatencyBench --tiny-llama (the same sentence, typing rhythm, delay and
# model over the simulated desktop), alternating for --rounds=N rounds (default 2).
#
# With --editors, it measures long documents instead: in each editor named (kate, firefox,
# mousepad) the same run types at the end of a short document and of a long one (by default the
# first 338,890 characters of the shared corpus; the short one is that document's last 1,400 or so
# characters, so the model sees the same prompt), the two alternating in each round, and reports
# every long run's key-to-ghost median against the short run of the same round and editor.
#
#   bash Benchmarks/real-road.sh [--rounds=N] [--build DIR] [--model DIR]
#                                [--editors "kate firefox"] [--long FILE]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build"
model=""
rounds=2
editors=""
long=""
while (($#)); do
  case "$1" in
    --rounds=*) rounds="${1#--rounds=}"; shift ;;
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --model) model="$2"; shift 2 ;;
    --editors) editors="$2"; shift 2 ;;
    --long) long="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"; shift 2 ;;
    *) echo "usage: $0 [--rounds=N] [--build DIR] [--model DIR] [--editors \"kate firefox\"] [--long FILE]" >&2; exit 2 ;;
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
shared="$(dirname "$(dirname "$model")")"

if [[ -n "$editors" ]]; then
  work="$(mktemp -d "${TMPDIR:-/tmp}/velmarin-real-road.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  if [[ -z "$long" ]]; then
    [[ -f "$shared/corpus/persuasion.txt" ]] || { echo "real-road: no corpus in $shared/corpus (pass --long FILE)" >&2; exit 1; }
    head -c 338889 "$shared/corpus/persuasion.txt" > "$work/long.txt"
    echo >> "$work/long.txt"
  else
    cp "$long" "$work/long.txt"
  fi
  # The long document's last lines, from a line's start.
  tail -c 1400 "$work/long.txt" | sed 1d > "$work/short.txt"
  echo "documents: long $(wc -m < "$work/long.txt") characters, short $(wc -m < "$work/short.txt")"
  run() { # editor size round
    local doc="$work/$2.txt" out="$work/$1-$2-$3.txt"
    local session=(--timeout 240)
    case "$1" in
      kate) command -v kate >/dev/null || { echo "real-road: kate is missing" >&2; exit 1; }
            session+=(--early-app "kate -n $doc") ;;
      mousepad) session+=(--app "mousepad --disable-server $doc") ;;
      firefox) command -v firefox-esr >/dev/null || { echo "real-road: firefox-esr is missing" >&2; exit 1; } ;;
      *) echo "real-road: no editor $1 (kate, firefox, mousepad)" >&2; exit 2 ;;
    esac
    echo "== round $3: $1, $2 document"
    "$here/scripts/desktop-session.sh" "${session[@]}" -- "$build/Benchmarks/RealRoadBench" \
      --app "$build/Sources/CorvelApp/velmarin" --shared "$shared" --editor "$1" --document "$doc" \
      --label "$1 $2" | tee "$out" || true
  }
  median() { awk '/^key-to-ghost/ {print $NF}' "$work/$1.txt"; }
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
  for ((round = 1; round <= rounds; round++)); do
    for editor in $editors; do
      if ((round % 2)); then run "$editor" short "$round"; run "$editor" long "$round"
      else run "$editor" long "$round"; run "$editor" short "$round"; fi
    done
  done
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "key to ghost, p50 ms: long against short, same round and editor"
  for ((round = 1; round <= rounds; round++)); do
    for editor in $editors; do
      s="$(median "$editor-short-$round")"; l="$(median "$editor-long-$round")"
      if [[ -n "$s" && -n "$l" ]]; then
        awk -v e="$editor" -v r="$round" -v s="$s" -v l="$l" \
          'BEGIN { printf "  round %d %-9s short %7.1f  long %7.1f  ratio %.2f\n", r, e, s, l, (s > 0 ? l / s : 0) }'
      else
        echo "  round $round $editor: no figure (see the run above)"
      fi
    done
  done
  exit 0
fi

command -v mousepad >/dev/null || { echo "real-road: mousepad is missing (scripts/install-deps.sh)" >&2; exit 1; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  echo "== round $round: real desktop"
  "$here/scripts/desktop-session.sh" --timeout 200 --app "mousepad --disable-server" -- \
    "$build/Benchmarks/RealRoadBench" --app "$build/Sources/CorvelApp/velmarin" \
    --shared "$shared" || true
  echo "== round $round: simulated desktop"
  CORVEL_SHARED_DIR="$shared" "$build/Benchmarks/CoordinatorLatencyBench" --tiny-llama || true
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
