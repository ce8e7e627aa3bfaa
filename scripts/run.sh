#!/usr/bin/env bash
# Installs what is missing, builds the app (only the app: the tests and benchmarks are
# scripts/test.sh's), and starts Velmarin (arguments are passed through).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The app itself needs an X11 desktop; the developer modes (any "--" flag) do not all need one.
# Say so before a build of several minutes, not after it.
if [ -z "${DISPLAY:-}" ] && { (($# == 0)) || [[ "$1" != --* ]]; }; then
  echo "Velmarin needs an X11 desktop session, and DISPLAY is not set. Start it from inside your desktop session." >&2
  exit 1
fi
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" velmarin
exec "${VELMARIN_BUILD_DIR:-$root/build}/Sources/CorvelApp/velmarin" "$@"
