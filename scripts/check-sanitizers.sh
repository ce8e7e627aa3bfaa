#!/usr/bin/env bash
# The checks that need clang: builds everything under AddressSanitizer + UndefinedBehaviorSanitizer
# in a folder of its own (build-asan), runs the whole suite there once, then runs every libFuzzer
# target for a fixed time over a copy of its seed corpus. Any sanitizer report or fuzz crash fails.
#
#   VELMARIN_ASAN_BUILD_DIR  build folder (default build-asan)
#   VELMARIN_FUZZ_SECONDS    time per fuzz target (default 30)
# Extra arguments go to ctest (for example -R Tokenizer).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMARIN_ASAN_BUILD_DIR:-$root/build-asan}"
fuzz_seconds="${VELMARIN_FUZZ_SECONDS:-30}"
jobs="$(nproc)"

"$root/scripts/install-deps.sh"
export VELMARIN_TEST_ASSETS="${VELMARIN_TEST_ASSETS:-$("$root/scripts/test-assets.sh")}"

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMARIN_ASAN=ON -DVELMARIN_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j "$jobs"

# Leaks count too. Tests labelled no-asan (ones that cannot run under the sanitizers, for
# example against uninstrumented desktop libraries that report false leaks) are left out.
# shellcheck source=sanitizer-options.sh
. "$root/scripts/sanitizer-options.sh"
symbolizer="$(command -v llvm-symbolizer || true)"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
echo "sanitizers: running the suite under ASan+UBSan"
# As in scripts/test.sh: the desktop tests after the rest, two at a time. Both runs always happen.
suite=0
(cd "$build" && ctest --output-on-failure -j "$jobs" -LE 'no-asan|desktop' "$@") || suite=$?
echo "sanitizers: running the desktop tests under ASan+UBSan"
(cd "$build" && ctest --output-on-failure -j 2 -L desktop -LE no-asan "$@") || suite=$?

work="$(mktemp -d "${TMPDIR:-/tmp}/velmarin-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
status="$suite"
while read -r program corpus; do
  [ -n "$program" ] || continue
  name="$(basename "$program")"
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  echo "sanitizers: fuzzing $name for ${fuzz_seconds}s over $(find "$corpus" -type f | wc -l) seeds"
  # New inputs go to the scratch corpus; the seed folder in the tree stays as it is.
  if ! "$program" -max_total_time="$fuzz_seconds" -timeout=10 \
      -rss_limit_mb=4096 -max_len=65536 -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" \
      "$work/$name/corpus" "$corpus" >"$work/$name/log" 2>&1; then
    echo "sanitizers: $name failed; last lines of its log:" >&2
    tail -n 60 "$work/$name/log" >&2
    for a in "$work/$name/artifacts"/*; do
      [ -f "$a" ] && echo "sanitizers: failing input (base64): $(base64 -w0 "$a" | head -c 4096)" >&2
    done
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$work/$name/log" | tr '\n' ' '
    echo
  fi
done <"$build/fuzz-targets.txt"
exit "$status"
