#!/usr/bin/env bash
# Inside scripts/desktop-session.sh: runs the replacement probe and checks its report: the probe
# found its own text area, every shape was tried, and the shape the grammar fixes use (with its
# twins) changed the text view through the accessibility bus while nothing else did.
#   replace-probe.sh VELMARIN_BINARY OUTPUT_DIR
set -u
app="$1"
out="$2"
mkdir -p "$out"
report="$out/report.txt"
rm -f "$report"
fail() { echo "replace-probe: $*" >&2; [[ -f "$report" ]] && cat "$report" >&2; exit 1; }

timeout 45 "$app" --ax-replace-probe "$report" >"$out/stdout.txt" 2>"$out/stderr.txt"
code=$?
((code == 0)) || fail "the probe ended with code $code"
[[ -s "$out/stdout.txt" || -s "$out/stderr.txt" ]] && fail "the probe wrote to its standard output or error"
[[ -f "$report" ]] || fail "no report"
[[ "$(tail -c 1 "$report" | od -An -c | tr -d ' ')" == '\n' ]] || fail "the report does not end with a line feed"
(($(wc -l <"$report") == 28)) || fail "the report does not hold 28 lines"
[[ "$(sed -n 1p "$report")" == "AXIsProcessTrusted: true" ]] || fail "not trusted"
[[ "$(sed -n 2p "$report")" == "supports AXReplaceRangeWithText: true" ]] || fail "the text area does not offer the replacement"
expected_applied='{AXReplacementRange:AXValue, AXReplacementText}
{AXReplacementRange:NSValue, AXReplacementText}
{AXReplacementRange, AXReplacementText}'
applied="$(grep ' err=0    APPLIED$' "$report" | sed 's/ *err=.*//')"
[[ "$applied" == "$expected_applied" ]] || fail "unexpected shapes applied: $applied"
# Every other shape is refused and leaves the text alone.
(($(grep -c 'err=-25201 no change$' "$report") == 23)) || fail "a refused shape changed the text"
exit 0
