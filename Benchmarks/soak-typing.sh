#!/usr/bin/env bash
# A long typing soak (not a test, not in CI): Velmarin with the small model and spelling
# corrections over Mousepad on a private headless desktop, typed at a human pace through the core
# XTest keyboard (xdotool, which Velmarin takes as the user's typing), with random Tab, Tab Tab,
# Esc and Backspace among the words, and misspelt words now and then so corrections come up.
#
#   Benchmarks/soak-typing.sh [--minutes N] [--build DIR] [--seed N]
#
# The editor's text is saved (Ctrl+S) into a file and read back after every action. Typed keys and
# Backspaces change the expected text exactly; after a Tab the text may have changed only at the
# caret's last word (an accepted word appended, or the word replaced by its correction), and the
# keys typed right after the Tab must follow whatever was inserted. At the end the field must equal
# the expected text. Prints one line per check that fails and a summary; exits 1 when any failed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
minutes=20
build="$root/build"
seed=$RANDOM
while (($#)); do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --inside) inside=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

if [[ -z "${inside:-}" ]]; then
  work="$(mktemp -d /tmp/velmarin-soak.XXXXXX)"
  export SOAK_WORK="$work" SOAK_MINUTES="$minutes" SOAK_BUILD="$build" SOAK_SEED="$seed"
  echo "soak: ${minutes} min, seed ${seed}, files in ${work}"
  exec "$root/scripts/desktop-session.sh" --timeout $((minutes * 60 + 300)) \
    --app "mousepad --disable-server $work/field.txt" -- "$0" --inside
fi

work="$SOAK_WORK"
RANDOM=$SOAK_SEED
home="$work/home"
mkdir -p "$home/config/Velmarin" "$home/data/Velmarin/models/velmarin--tiny-llama/main"
cp "$root/../shared/models/tiny-llama/"* "$home/data/Velmarin/models/velmarin--tiny-llama/main/" 2>/dev/null ||
  cp /work/shared/models/tiny-llama/* "$home/data/Velmarin/models/velmarin--tiny-llama/main/"
cat >"$home/config/Velmarin/defaults.json" <<'JSON'
{"acceptedEULAVersion":"2026-08-18","surroundingContextNudgeShown":true,"spellCorrectionEnabled":true,
 "modelHubBaseURL":"http://127.0.0.1:9/","activeModelId":"velmarin/tiny-llama"}
JSON
HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
  CORVEL_DEBUG=1 "$SOAK_BUILD/Sources/CorvelApp/velmarin" >"$work/velmarin-stderr.txt" 2>&1 &
app=$!
trap 'kill -TERM $app 2>/dev/null || true' EXIT
log="$home/data/Velmarin/velmarin.log"
for _ in $(seq 1 120); do
  grep -q "model state: ready" "$log" 2>/dev/null && grep -q "tap installed = true" "$log" && break
  sleep 0.5
done
grep -q "model state: ready" "$log" || { echo "soak: the program never got ready"; exit 1; }

editor="$(xdotool search --sync --onlyvisible --class mousepad | head -1)"
xdotool windowactivate --sync "$editor" 2>/dev/null || xdotool windowfocus --sync "$editor"
sleep 1

words=(the garden was quiet in the morning and Anne was glad to be home again after a long week
       of rain we walked down to the river where the old mill stood thanks for your help with the
       report I will send it tomorrow please let me know if you have any questions)
typos=(recieve teh definately seperate wierd acommodate untill beleive)

expected=""
failures=0
checks=0
# Saves and reads the file back once the editor wrote it (an editor busy for a moment saves late;
# one with nothing new to save may not write at all).
save_and_read() {
  local before
  before="$(stat -c %y "$work/field.txt" 2>/dev/null || true)"
  xdotool key --clearmodifiers ctrl+s
  for _ in $(seq 1 30); do
    sleep 0.1
    [[ "$(stat -c %y "$work/field.txt" 2>/dev/null || true)" != "$before" ]] && break
  done
  sleep 0.1
  cat "$work/field.txt" 2>/dev/null || true
}
field_now() {
  local text
  text="$(save_and_read; printf x)"
  printf '%s' "${text%x}"
}
fail() {
  failures=$((failures + 1))
  echo "soak: FAIL $1 (check $checks): expected ${#2} chars, field ${#3} chars"
  local want="$2" have="$3"
  ((${#want} > 40)) && want="${want: -40}"
  ((${#have} > 40)) && have="${have: -40}"
  printf '  expected tail: %q\n  field tail:    %q\n' "$want" "$have"
}
type_text() {
  xdotool type --delay $((60 + RANDOM % 60)) -- "$1"
  expected+="$1"
}
# Everything up to the caret's last word (the part a Tab may never change).
stem() {
  local t="$1"
  t="${t%[! ]*}"
  while [[ -n "$t" && "${t: -1}" != " " && "${t: -1}" != $'\n' ]]; do t="${t%?}"; done
  printf '%s' "$t"
}

end=$((SECONDS + SOAK_MINUTES * 60))
tabs=0; tabtabs=0; escs=0; backspaces=0
while ((SECONDS < end)); do
  if ((RANDOM % 9 == 0)); then
    type_text "${typos[RANDOM % ${#typos[@]}]} "
  else
    type_text "${words[RANDOM % ${#words[@]}]} "
  fi
  sleep 0.$((3 + RANDOM % 5))
  case $((RANDOM % 8)) in
    0|1)
      before="$expected"
      after_keys="${words[RANDOM % ${#words[@]}]} "
      if ((RANDOM % 2)); then
        xdotool key Tab; sleep 0.0$((4 + RANDOM % 5)); xdotool key Tab; tabtabs=$((tabtabs + 1))
      else
        xdotool key Tab; tabs=$((tabs + 1))
      fi
      # The next word typed at once, while an insertion may still be on its way.
      xdotool type --delay 70 -- "$after_keys"
      sleep 1.2
      checks=$((checks + 1))
      actual="$(field_now)"
      s="$(stem "$before")"
      if [[ "$actual" != "$s"* || "$actual" != *"$after_keys" ]]; then
        fail "after Tab" "$before…$after_keys" "$actual"
      fi
      expected="$actual"
      ;;
    2)
      xdotool key Escape; escs=$((escs + 1))
      ;;
    3)
      n=$((1 + RANDOM % 3))
      for _ in $(seq 1 $n); do xdotool key BackSpace; sleep 0.08; done
      expected="${expected:0:$(( ${#expected} > n ? ${#expected} - n : 0 ))}"
      backspaces=$((backspaces + n))
      ;;
  esac
  if ((RANDOM % 6 == 0)); then
    checks=$((checks + 1))
    sleep 0.8
    actual="$(field_now)"
    [[ "$actual" == "$expected" ]] || { fail "typed text" "$expected" "$actual"; expected="$actual"; }
  fi
  # A new line now and then keeps the lines short.
  if ((RANDOM % 25 == 0)); then xdotool key Return; expected+=$'\n'; fi
done
sleep 1.5
checks=$((checks + 1))
actual="$(field_now)"
[[ "$actual" == "$expected" ]] || fail "final text" "$expected" "$actual"
rss=$(awk '/VmRSS/{print $2}' /proc/$app/status 2>/dev/null || echo 0)
echo "soak: ${SOAK_MINUTES} min, ${#expected} chars, Tab ${tabs}, Tab Tab ${tabtabs}, Esc ${escs}," \
     "Backspace ${backspaces}, checks ${checks}, failures ${failures}, app RSS $((rss / 1024)) MB"
echo "soak: accepts $(grep -c 'accept: ' "$log" || true), replacements $(grep -c 'accept: replacement' "$log" || true)"
kill -TERM $app 2>/dev/null || true
wait $app 2>/dev/null || true
((failures == 0))
