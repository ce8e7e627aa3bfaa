#!/usr/bin/env bash
# Inside scripts/desktop-session.sh (a fresh HOME): the first start shows the agreement, then the
# setup window; Return walks welcome -> model -> preferences and the progress is stored; a second
# start asks nothing and resumes the setup; after the agreement reset ($3) the third start asks for
# the agreement again. Screenshots go to $2.
#   first-start.sh VELMARIN_BINARY SCREENSHOT_DIR RESET_EULA_TOOL
set -u
app="$1"
shots="$2"
reset="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mkdir -p "$shots"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
defaults="$XDG_CONFIG_HOME/Velmarin/defaults.json"
fail() { echo "first-start: $*" >&2; [[ -n "${pid:-}" ]] && kill "$pid" 2>/dev/null; exit 1; }
waitWindow() { for _ in $(seq 100); do xdotool search --name "$1" >/dev/null 2>&1 && return 0; sleep 0.2; done; return 1; }
shot() { python3 "$here/screenshot.py" "$shots/$1" 1280 800; }
stored() { python3 - "$defaults" "$1" <<'PY'
import base64, json, sys
d = json.load(open(sys.argv[1]))
v = d.get("onboardingStateV1")
state = json.loads(base64.b64decode(v["$data"])) if isinstance(v, dict) else {}
print({"step": state.get("currentStep"), "eula": d.get("acceptedEULAVersion"),
       "confirmed": state.get("downloadConfirmed")}[sys.argv[2]])
PY
}

"$app" >"$shots/run-1.log" 2>&1 &
pid=$!
waitWindow "Velmarin License Agreement" || fail "no agreement window at the first start"
sleep 0.5
shot 1-agreement.png
xdotool search --name "Velmarin License Agreement" windowactivate --sync >/dev/null 2>&1
xdotool key Return
waitWindow "Welcome to Velmarin" || fail "no setup window after agreeing"
sleep 0.8
shot 2-welcome.png
[[ "$(stored eula)" == "2026-08-18" ]] || fail "the acceptance was not stored"
[[ "$(stored step)" == "welcome" ]] || fail "no initial setup record"
xdotool search --name "Welcome to Velmarin" windowactivate --sync >/dev/null 2>&1
xdotool key Return
sleep 0.8
shot 3-model.png
[[ "$(stored step)" == "model" ]] || fail "Return on the welcome page did not move to the model page"
xdotool key Return
sleep 0.8
shot 4-preferences.png
[[ "$(stored step)" == "preferences" ]] || fail "Return on the model page did not start the download step"
[[ "$(stored confirmed)" == "True" ]] || fail "the download was not recorded as confirmed"
kill -TERM "$pid"; wait "$pid"

"$app" >"$shots/run-2.log" 2>&1 &
pid=$!
waitWindow "Welcome to Velmarin" || fail "the setup did not resume at the second start"
sleep 0.8
shot 5-resumed.png
if xdotool search --name "Velmarin License Agreement" >/dev/null 2>&1; then fail "the agreement was asked again"; fi
kill -TERM "$pid"; wait "$pid"

[[ "$("$reset")" == "EULA acceptance cleared — the agreement will be shown on next launch." ]] || fail "reset line"
[[ "$(stored eula)" == "None" ]] || fail "the acceptance is still stored after the reset"
"$app" >"$shots/run-3.log" 2>&1 &
pid=$!
waitWindow "Velmarin License Agreement" || fail "no agreement window after the reset"
sleep 0.5
shot 6-agreement-again.png
kill -TERM "$pid"; wait "$pid"
echo "first-start: agreement, setup, progress stored and resumed; agreement asked again after the reset"
