#!/usr/bin/env bash
# Runs a command inside a private, headless X11 desktop: Xvfb on a free display, a session D-Bus
# with the accessibility bus activated and enabled (before any app starts, since Qt reads the
# switch once at start-up), and optionally some apps started first. Every process it starts is
# ended when the command finishes, fails, times out or is interrupted; all waits are bounded.
#
#   scripts/desktop-session.sh [--size WxH] [--timeout SECONDS] [--service NAME]...
#                              [--early-app 'program args']... [--app 'program args']... -- command [args...]
#
# The session bus starts on demand only the accessibility bus (with the dconf settings service it
# keeps its switch in) and the services named by --service (a D-Bus name, such as
# org.gnome.keyring.SystemPrompter): what else the machine has installed (a desktop portal, a
# keyring, a mail program's address book) is never started behind a test's back.
#
# --app programs start once accessibility is on (GTK, Qt 6). --early-app programs start before the
# accessibility bus exists, with QT_LINUX_ACCESSIBILITY_ALWAYS_ON set: Qt 5.15 registers only when
# the bus appears after it started (started later, it talks to the bus before its connection is up
# and never registers).
#
# Inside, the command sees DISPLAY, DBUS_SESSION_BUS_ADDRESS, a private HOME and XDG_RUNTIME_DIR,
# VELMARIN_DESKTOP_SESSION=1 and VELMARIN_APP_PIDS (the pids of the --early-app programs, then of
# the --app programs, space separated).
# The exit status is the command's (124 when it ran out of time).
set -euo pipefail

size="1280x800"
limit=120
apps=()
early=()
# The accessibility bus, and the settings service it keeps its on switch in.
services=(org.a11y.Bus ca.desrt.dconf)
while (($#)); do
  case "$1" in
    --size) size="$2"; shift 2 ;;
    --service) services+=("$2"); shift 2 ;;
    --timeout) limit="$2"; shift 2 ;;
    --app) apps+=("$2"); shift 2 ;;
    --early-app) early+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if (($# == 0)); then
  echo "usage: $0 [--size WxH] [--timeout SECONDS] [--service NAME]... [--early-app 'program args']... [--app 'program args']... -- command [args...]" >&2
  exit 2
fi
for tool in Xvfb dbus-run-session dbus-send setsid timeout xdotool; do
  command -v "$tool" >/dev/null || { echo "desktop-session: $tool is missing (run scripts/install-deps.sh)" >&2; exit 3; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/velmarin-desktop.XXXXXX")"
chmod 700 "$work"
mkdir -m 700 "$work/run" "$work/home" "$work/services"
xvfb_pid=""
group=""

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n "$group" ]]; then
    kill -TERM -- "-$group" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$group" 2>/dev/null || true
  fi
  if [[ -n "$xvfb_pid" ]]; then
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$xvfb_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# -displayfd picks a free display number and writes it, with a newline, once the server accepts
# clients. -noreset: by default the server resets whenever its last client disconnects, and a
# client connecting during that reset is refused ("could not connect to display"). Here that
# happens all the time: short-lived clients (xdotool, the accessibility bus launcher) come and go
# while the program under test is still starting. The server, like everything else, has a time
# limit of its own, so that even a killed script leaves nothing running for long.
timeout --kill-after=5 "$((limit + 30))" Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 "${size}x24" \
  3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
# Bounded, but generous: on a loaded machine the server (and the xkbcomp it runs) can take seconds.
display=""
for _ in $(seq 600); do
  # Only a whole line counts: a number read before its newline could be cut short.
  if (($(wc -l <"$work/display" 2>/dev/null || echo 0) > 0)); then
    display="$(tr -dc 0-9 <"$work/display")"
    break
  fi
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
if [[ -z "$display" ]]; then
  echo "desktop-session: Xvfb did not start (it exited, or gave no display within 30 seconds)" >&2
  cat "$work/xvfb.log" >&2 || true
  exit 3
fi

export DISPLAY=":$display"
export HOME="$work/home"
export XDG_RUNTIME_DIR="$work/run"
export XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache"
export XDG_SESSION_TYPE=x11
unset WAYLAND_DISPLAY NO_AT_BRIDGE DBUS_SESSION_BUS_ADDRESS
export QT_QPA_PLATFORM=xcb
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
export GTK_A11Y=atspi
export VELMARIN_DESKTOP_SESSION=1

# The session bus: the standard session bus's rules and limits, but its only service folder holds
# the service files of the names asked for, taken from the system's service folders.
for name in "${services[@]}"; do
  found=""
  IFS=: read -ra data_dirs <<<"${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
  for dir in "${data_dirs[@]}"; do
    for file in "$dir"/dbus-1/services/*.service; do
      [[ -f "$file" ]] && grep -qx "Name=$name" "$file" && { found="$file"; break 2; }
    done
  done
  if [[ -z "$found" ]]; then
    echo "desktop-session: no D-Bus service file names $name" >&2
    exit 3
  fi
  cp "$found" "$work/services/$name.service"
done
cat >"$work/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$work/run</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_incoming_unix_fds">250000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_outgoing_unix_fds">250000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="auth_timeout">240000</limit>
  <limit name="pending_fd_timeout">150000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_pending_service_starts">10000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
CONF

# Runs inside the session bus: start the early apps, turn accessibility on, start the other apps,
# then the command.
inner='
set -u
pids=""
for app in "$@"; do
  shift
  [[ "$app" == "--" ]] && break
  bash -c "exec $app" >/dev/null 2>&1 &
  pids="$pids $!"
done
# Until each early app shows a window (bounded): by then its accessibility bridge is waiting.
for pid in $pids; do
  for _ in $(seq 200); do
    xdotool search --pid "$pid" >/dev/null 2>&1 && break
    sleep 0.05
  done
done
dbus-send --session --print-reply=literal --reply-timeout=5000 --dest=org.a11y.Bus /org/a11y/bus \
  org.a11y.Bus.GetAddress >/dev/null || { echo "desktop-session: no accessibility bus" >&2; exit 3; }
dbus-send --session --print-reply=literal --reply-timeout=5000 --dest=org.a11y.Bus /org/a11y/bus \
  org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null \
  || { echo "desktop-session: could not enable accessibility" >&2; exit 3; }
for app in "$@"; do
  shift
  [[ "$app" == "--" ]] && break
  bash -c "exec $app" >/dev/null 2>&1 &
  pids="$pids $!"
done
export VELMARIN_APP_PIDS="${pids# }"
"$@" 1>&3 2>&4 3>&- 4>&-
'

# Its own process group, so that everything below it can be ended at once.
# The buses and services they start write to the session log; the command keeps our own output.
setsid timeout --kill-after=5 "$limit" dbus-run-session --config-file="$work/session.conf" -- bash -c "$inner" desktop-session \
  "${early[@]}" -- "${apps[@]}" -- "$@" 3>&1 4>&2 >"$work/session.log" 2>&1 &
group=$!
set +e
wait "$group"
status=$?
set -e
if ((status != 0)); then
  echo "desktop-session: exit status $status; the session's last lines:" >&2
  tail -n 20 "$work/session.log" >&2 || true
fi
exit "$status"
