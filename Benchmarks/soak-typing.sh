#!/usr/bin/env bash
# A long typing soak (not a test, not in CI): Velmarin with the small model, spelling corrections
# and "Double-Tab accepts the whole suggestion" on, over a real editor (gedit, KWrite or Mousepad)
# on a private headless desktop, typed at a human pace through the core XTest keyboard (xdotool,
# which Velmarin takes as the user's typing), with random Tab, Tab Tab, Esc and Backspace among
# the words, and misspelt words now and then so corrections come up. Right after every Tab the
# next word comes as a fast typist types it: every key held 60-120 ms, the next one pressed before
# the last is let go.
#
#   Benchmarks/soak-typing.sh [--editor gedit|kwrite|mousepad] [--minutes N] [--build DIR] [--seed N]
#
# The editor's text is saved (Ctrl+S) into a file and read back. The whole field is checked
# against what was typed and accepted: the program's log gives the length of every acceptance
# ("accept: next word, len=N", "... whole suggestion, len=N", "... replacement deleting=D
# textLen=N") and says which Tabs it swallowed as the second of a double Tab; a Tab it did not
# take reaches the editor as a tab character. After a Tab the field must be the text before it
# less the deleted characters, then exactly that many accepted characters, then the tabs that
# reached the editor, then the keys typed after the Tab. Every failed check is printed (a
# character lost, doubled or misplaced) with a summary; exits 1 when any failed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
minutes=20
build="$root/build"
seed=$RANDOM
editor=gedit
while (($#)); do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --editor) editor="$2"; shift 2 ;;
    --inside) inside=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
export LC_ALL=C.UTF-8

if [[ -z "${inside:-}" ]]; then
  command -v "$editor" >/dev/null || { echo "soak: $editor is not installed" >&2; exit 2; }
  work="$(mktemp -d /tmp/velmarin-soak.XXXXXX)"
  : >"$work/field.txt"
  # The editors' own settings, in a folder of the soak's: a Tab that reaches the editor types one
  # tab character, saving leaves trailing spaces alone, and nothing pops up or closes brackets on
  # its own.
  mkdir -p "$work/editor-config"
  cat >"$work/editor-config/kwriterc" <<'INI'
[KTextEditor Document]
ReplaceTabsDyn=false
Remove Spaces=0
Newline at End of File=false

[KTextEditor View]
Auto Completion=false
Auto Brackets=false
Word Completion=false
INI
  export SOAK_WORK="$work" SOAK_MINUTES="$minutes" SOAK_BUILD="$build" SOAK_SEED="$seed" SOAK_EDITOR="$editor"
  echo "soak: $editor, ${minutes} min, seed ${seed}, files in ${work}"
  case "$editor" in
    # KWrite (Qt 5) registers with the accessibility bus only when the bus appears after it started.
    kwrite) apps=(--early-app "env XDG_CONFIG_HOME=$work/editor-config kwrite $work/field.txt") ;;
    gedit) apps=(--app "gedit --standalone $work/field.txt") ;;
    mousepad) apps=(--app "mousepad --disable-server $work/field.txt") ;;
    *) echo "soak: unknown editor $editor" >&2; exit 2 ;;
  esac
  exec "$root/scripts/desktop-session.sh" --timeout $((minutes * 60 + 300)) "${apps[@]}" -- "$0" --inside
fi

work="$SOAK_WORK"
RANDOM=$SOAK_SEED
home="$work/home"
mkdir -p "$home/config/Velmarin" "$home/data/Velmarin/models/velmarin--tiny-llama/main"
cp "$root/../shared/models/tiny-llama/"* "$home/data/Velmarin/models/velmarin--tiny-llama/main/" 2>/dev/null ||
  cp /work/shared/models/tiny-llama/* "$home/data/Velmarin/models/velmarin--tiny-llama/main/"
cat >"$home/config/Velmarin/defaults.json" <<'JSON'
{"acceptedEULAVersion":"2026-08-18","surroundingContextNudgeShown":true,"spellCorrectionEnabled":true,
 "doubleTabAcceptsWholeSuggestion":true,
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

window="$(xdotool search --sync --onlyvisible --class "$SOAK_EDITOR" | head -1)"
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
sleep 1

words=(the garden was quiet in the morning and anne was glad to be home again after a long week
       of rain we walked down to the river where the old mill stood thanks for your help with the
       report i will send it tomorrow please let me know if you have any questions)
typos=(recieve teh definately seperate wierd acommodate untill beleive tommorow)

expected=""
failures=0
lost=0; doubled=0; misplaced=0; tabs_through=0
checks=0
# The editor may end the saved file with a line feed of its own (gedit does): found out once.
trailing=""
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
  text="${text%x}"
  [[ -n "$trailing" ]] && text="${text%$'\n'}"
  printf '%s' "$text"
}
fail() {
  failures=$((failures + 1))
  local want="$2" have="$3"
  if ((${#have} < ${#want})); then lost=$((lost + ${#want} - ${#have}))
  elif ((${#have} > ${#want})); then doubled=$((doubled + ${#have} - ${#want}))
  else misplaced=$((misplaced + 1)); fi
  echo "soak: FAIL $1 (check $checks): expected ${#2} chars, field ${#3} chars"
  ((${#want} > 40)) && want="${want: -40}"
  ((${#have} > 40)) && have="${have: -40}"
  printf '  expected tail: %q\n  field tail:    %q\n' "$want" "$have"
}
type_text() {
  xdotool type --delay $((60 + RANDOM % 60)) -- "$1"
  expected+="$1"
}
key_name() {
  case "$1" in
    " ") printf space ;;
    *) printf '%s' "$1" ;;
  esac
}
# Types lower-case letters and spaces as a fast typist does, in one xdotool run: every key held
# 60-120 ms, the next pressed 35-85 ms after the last (so most keys overlap), a key that comes again
# pressed only after it was let go.
burst() {
  local text="$1" t=0 i c key hold events=()
  local -A up_at=()
  for ((i = 0; i < ${#text}; i++)); do
    c="${text:i:1}"
    key="$(key_name "$c")"
    hold=$((60 + RANDOM % 61))
    # A finger presses a key again only once it has come up.
    if [[ -n "${up_at[$key]:-}" ]] && ((t <= up_at[$key])); then t=$((up_at[$key] + 5)); fi
    events+=("$t keydown $key" "$((t + hold)) keyup $key")
    up_at[$key]=$((t + hold))
    t=$((t + 35 + RANDOM % 51))
  done
  local args=() last=0 at action k
  while read -r at action k; do
    ((at > last)) && args+=(sleep "$(printf '0.%03d' $((at - last)))")
    args+=("$action" "$k")
    last=$at
  done < <(printf '%s\n' "${events[@]}" | sort -n -s -k1,1)
  xdotool "${args[@]}"
}
log_lines() { wc -l <"$log"; }

# Checks the field after Tab presses: `before` the text before them, `presses` how many, `typed`
# the keys typed after them, `from` the log line count before them.
check_after_tabs() {
  local before="$1" presses="$2" typed="$3" from="$4" tabtab="$5"
  local deleted=0 inserted=0 accepts=0 second=0 line
  while IFS= read -r line; do
    case "$line" in
      *"accept: next word, len="*) inserted=$((inserted + ${line##*len=})); accepts=$((accepts + 1)) ;;
      *"accept: whole suggestion, len="*) inserted=$((inserted + ${line##*len=})); accepts=$((accepts + 1)) ;;
      *"accept: replacement deleting="*)
        local d="${line##*deleting=}"; d="${d%% *}"
        deleted=$((deleted + d)); inserted=$((inserted + ${line##*textLen=})); accepts=$((accepts + 1)) ;;
      *"accept: second Tab of a double Tab"*) second=$((second + 1)) ;;
    esac
  done < <(tail -n +"$((from + 1))" "$log")
  local through=$((presses - accepts - second))
  ((through < 0)) && through=0
  tabs_through=$((tabs_through + through))
  local tabs=""
  for ((i = 0; i < through; i++)); do tabs+=$'\t'; done
  checks=$((checks + 1))
  local actual stem_text want_len
  stem_text="${before:0:$(( ${#before} > deleted ? ${#before} - deleted : 0 ))}"
  want_len=$(( ${#stem_text} + inserted + ${#tabs} + ${#typed} ))
  matches() {
    [[ "$actual" == "$stem_text"* && "$actual" == *"$tabs$typed" && ${#actual} -eq $want_len ]]
  }
  actual="$(field_now)"
  # A file saved late reads as it was: only a field that is still wrong a moment later fails.
  matches || { sleep 1.5; actual="$(field_now)"; }
  if ! matches; then
    # The length the log gives, with the accepted characters as the field has them.
    local accepted="${actual:${#stem_text}:$inserted}"
    fail "after Tab (program log from line $((from + 1)))" "$stem_text$accepted$tabs$typed" "$actual"
  elif ((tabtab && accepts > 0 && through > 0)); then
    failures=$((failures + 1))
    echo "soak: FAIL the second Tab of a double Tab reached the editor (check $checks)"
  fi
  expected="$actual"
}

# The editor's own line feed at the end of a saved file, if it adds one.
type_text "the "
sleep 0.8
first="$(save_and_read; printf x)"
first="${first%x}"
[[ "$first" == "$expected"$'\n' ]] && trailing=1

end=$((SECONDS + SOAK_MINUTES * 60))
tabs=0; tabtabs=0; escs=0; backspaces=0; bursts=0
while ((SECONDS < end)); do
  if ((RANDOM % 9 == 0)); then
    type_text "${typos[RANDOM % ${#typos[@]}]} "
  else
    type_text "${words[RANDOM % ${#words[@]}]} "
  fi
  sleep 0.$((3 + RANDOM % 5))
  case $((RANDOM % 8)) in
    0|1|2)
      before="$expected"
      after_keys="${words[RANDOM % ${#words[@]}]} "
      from="$(log_lines)"
      if ((RANDOM % 2)); then
        xdotool key Tab sleep 0.0$((4 + RANDOM % 5)) key Tab; tabtabs=$((tabtabs + 1)); presses=2
      else
        xdotool key Tab; tabs=$((tabs + 1)); presses=1
      fi
      # The next word at once, while the insertion may still be on its way.
      burst "$after_keys"; bursts=$((bursts + 1))
      sleep 1.2
      check_after_tabs "$before" "$presses" "$after_keys" "$from" $((presses == 2))
      ;;
    3)
      xdotool key Escape; escs=$((escs + 1))
      ;;
    4)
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
    [[ "$actual" == "$expected" ]] || { sleep 1.5; actual="$(field_now)"; }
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
echo "soak: $SOAK_EDITOR ${SOAK_MINUTES} min, ${#expected} chars, Tab ${tabs}, Tab Tab ${tabtabs}, bursts ${bursts}," \
     "Esc ${escs}, Backspace ${backspaces}, checks ${checks}, failures ${failures}, app RSS $((rss / 1024)) MB"
echo "soak: characters lost ${lost}, doubled ${doubled}, misplaced in ${misplaced} checks; Tabs that reached the editor ${tabs_through}"
echo "soak: accepts $(grep -c 'accept: \(next\|whole\|replacement\)' "$log" || true)," \
     "replacements $(grep -c 'accept: replacement' "$log" || true)," \
     "second Tabs swallowed $(grep -c 'accept: second Tab' "$log" || true)"
kill -TERM $app 2>/dev/null || true
wait $app 2>/dev/null || true
((failures == 0))
