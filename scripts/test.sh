#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through CTest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
export VELMARIN_TEST_ASSETS="$("$root/scripts/test-assets.sh")"
"$root/scripts/build.sh"
cd "${VELMARIN_BUILD_DIR:-$root/build}"
# The desktop tests (labelled "desktop": a private X server, real editors, the program itself)
# run after the rest and two at a time: beside a thousand busy tests they starve of CPU, and
# their waits are real time. Both runs always happen; the status fails when either failed.
status=0
ctest --output-on-failure -j "$(nproc)" -LE desktop "$@" || status=$?
ctest --output-on-failure -j 2 -L desktop "$@" || status=$?
exit "$status"
