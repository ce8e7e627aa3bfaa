#!/usr/bin/env bash
# Inside scripts/desktop-session.sh (a fresh HOME, a model hub that cannot be reached): with a
# complete copy of the offered model already in the models folder, the setup is walked with Return
# from welcome to the "You're all set" page without any download, and "Finish setup" completes
# it. Screenshots go to $2.
#   offline-setup.sh VELMARIN_BINARY SCREENSHOT_DIR SHARED_MODELS_DIR
set -u
app="$1"
shots="$2"
models="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mkdir -p "$shots"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" CORVEL_DEBUG=1
defaults="$XDG_CONFIG_HOME/Velmarin/defaults.json"
log="$XDG_DATA_HOME/Velmarin/velmarin.log"
fail() {
  echo "offline-setup: $*" >&2
  [[ -f "$log" ]] && cp "$log" "$shots/velmarin.log"
  [[ -n "${pid:-}" ]] && kill "$pid" 2>/dev/null
  exit 1
}
waitWindow() { for _ in $(seq 100); do xdotool search --name "$1" >/dev/null 2>&1 && return 0; sleep 0.2; done; return 1; }
shot() { python3 "$here/screenshot.py" "$shots/$1" 1280 800; }
stored() { python3 - "$defaults" <<'PY'
import base64, json, sys
d = json.load(open(sys.argv[1]))
v = d.get("onboardingStateV1")
state = json.loads(base64.b64decode(v["$data"])) if isinstance(v, dict) else {}
print("done" if state.get("completedAt") is not None else state.get("currentStep"))
PY
}
# Waits up to 10 s for the stored step to become $1.
waitStep() { for _ in $(seq 50); do [[ "$(stored)" == "$1" ]] && return 0; sleep 0.2; done; return 1; }

# An earlier start accepted the agreement and opened the setup, whose download could not reach
# the network (every request to the model hub fails at once here); the user then copied the model
# the setup offers on this machine into its main revision folder by hand, and starts again.
mkdir -p "$XDG_CONFIG_HOME/Velmarin"
python3 - "$defaults" <<'PY'
import base64, json, sys
state = {"version": 1, "currentStep": "welcome", "downloadConfirmed": False}
json.dump({"acceptedEULAVersion": "2026-08-18", "modelHubBaseURL": "http://127.0.0.1:9/",
           "onboardingStateV1": {"$data": base64.b64encode(json.dumps(state).encode()).decode()}},
          open(sys.argv[1], "w"))
PY
copy="$XDG_DATA_HOME/Velmarin/models/Quenmoor--gemma-4-E2B-6bit/main"
mkdir -p "$copy"
cp "$models/tiny-llama/config.json" "$models/tiny-llama/tokenizer.json" "$models/tiny-llama/model.safetensors" "$copy/"

"$app" >"$shots/offline-run.log" 2>&1 &
pid=$!
waitWindow "Welcome to Velmarin" || fail "no setup window"
waitStep welcome || fail "the setup did not resume at its first page"
sleep 0.8
xdotool search --name "Welcome to Velmarin" windowactivate --sync >/dev/null 2>&1
for step in model preferences permission preparation; do
  xdotool key Return
  waitStep "$step" || fail "Return did not move on to the $step page (stored: $(stored))"
  sleep 0.8
done
shot offline-1-preparation.png
# Continue is enabled: the model is ready from the folder, the permission granted.
xdotool key Return
waitStep completion || { shot offline-1-stuck.png; fail "Continue on the preparation page did not reach the done page"; }
sleep 0.8
shot offline-2-done.png
xdotool key Return
waitStep done || fail "Finish setup did not complete the setup"
for _ in $(seq 50); do xdotool search --name "Welcome to Velmarin" >/dev/null 2>&1 || break; sleep 0.2; done
xdotool search --name "Welcome to Velmarin" >/dev/null 2>&1 && fail "the setup window stayed open"
grep -q "onboarding: the model is already in the models folder" "$log" || fail "the local copy was not reported"
grep -q "onboarding: download started" "$log" && fail "a download was started although the model is on disk"
kill -TERM "$pid"; wait "$pid"
status=$?
cp "$log" "$shots/velmarin.log"
[[ $status -eq 0 ]] || fail "the program ended with $status"
echo "offline-setup: the setup reached its done page and completed from the local copy, without a download"
