#!/usr/bin/env bash
# The leak checker with CI's options and suppressions: a leak a system library allocated is
# suppressed, one our own code allocated inside a Qt callback is reported.
#   leak-suppression-test.sh PROBE
set -uo pipefail
probe="$1"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
. "$root/scripts/sanitizer-options.sh"
status=0
"$probe" none >/tmp/leak-probe.$$ 2>&1 || { echo "FAIL: a run without leaks failed"; cat /tmp/leak-probe.$$; status=1; }
if "$probe" own >/tmp/leak-probe.$$ 2>&1 || ! grep -q "detected memory leaks" /tmp/leak-probe.$$; then
  echo "FAIL: our own leak inside a Qt callback was not reported"; cat /tmp/leak-probe.$$; status=1
fi
"$probe" system >/tmp/leak-probe.$$ 2>&1 || { echo "FAIL: a leak inside the font library was reported"; cat /tmp/leak-probe.$$; status=1; }
rm -f /tmp/leak-probe.$$
((status == 0)) && echo "leak suppressions: own leak reported, system library leak suppressed"
exit $status
