#!/usr/bin/env bash
# shellcheck disable=SC2317  # functions below run from traps and wait_for
# Runs a command inside a private, headless desktop that has a system tray.
#
#   scripts/tray-session.sh [--lifetime SECONDS] [--size WxH] [--keep] -- CMD [ARGS...]
#
# Started here, each under `timeout` and each stopped again by its PID when CMD ends:
#   Xvfb          on the first free display number (Xvfb picks it itself: -displayfd)
#   dbus-daemon   a private session bus whose config has no service directories, so nothing
#                 is auto-activated behind our back
#   dunst         owns org.freedesktop.Notifications (pystray's GTK backends call it on stop)
#   trayer        the XEMBED tray host: a 200x32 panel at the top left of the screen
# CMD runs once all four are ready, with this environment:
#   DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR   the private session
#   NO_AT_BRIDGE=1      GTK must not start the accessibility bus (it would outlive us)
#   GDK_BACKEND=x11     and WAYLAND_DISPLAY unset
#   TRAY_SESSION_DIR    a scratch folder (logs of the helpers), removed afterwards
#   TRAY_SESSION_PANEL  "X Y WIDTH HEIGHT" of the tray panel on screen
# Take screenshots from inside CMD with scripts/screenshot.sh OUT.png.
#
# Exit status: CMD's status; 124 if CMD hit the lifetime; 125 if the desktop could not be set
# up (missing packages: run scripts/system-packages.sh); 130/143 when interrupted.
# Options:
#   --lifetime S  upper bound for CMD in seconds (default 600, or $TRAY_SESSION_LIFETIME);
#                 the helpers get a few seconds more
#   --size WxH    screen size (default 1024x768)
#   --keep        keep the scratch folder with the helpers' logs
# CMD runs in its own process group with stdin from /dev/null; anything of that group still
# alive when CMD has ended is terminated as well.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)   # scripts/

usage() {
    echo "usage: $0 [--lifetime SECONDS] [--size WxH] [--keep] -- CMD [ARGS...]" >&2
    exit 2
}

life=${TRAY_SESSION_LIFETIME:-600}
size=1024x768
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --lifetime) [ $# -ge 2 ] || usage; life=$2; shift 2 ;;
        --lifetime=*) life=${1#*=}; shift ;;
        --size) [ $# -ge 2 ] || usage; size=$2; shift 2 ;;
        --size=*) size=${1#*=}; shift ;;
        --keep) keep=1; shift ;;
        --) shift; break ;;
        *) usage ;;
    esac
done
[ $# -ge 1 ] || usage
case "$life" in ''|*[!0-9]*) echo "$0: --lifetime wants whole seconds" >&2; exit 2 ;; esac
case "$size" in [0-9]*x[0-9]*) ;; *) echo "$0: --size wants WxH" >&2; exit 2 ;; esac

PANEL_W=200
PANEL_H=32
helper_life=$((life + 15))

missing=""
for pair in Xvfb:xvfb dbus-daemon:dbus-daemon dbus-send:dbus-bin dunst:dunst trayer:trayer \
            timeout:coreutils python3:python3; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || missing="$missing ${pair#*:}"
done
if [ -n "$missing" ]; then
    echo "tray-session: missing:$missing (run scripts/system-packages.sh)" >&2
    exit 125
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tray-session.XXXXXX")
pids=()          # helpers in start order (the PIDs of their `timeout` wrappers)
cmd_pid=""
status=125

gone() {         # true once the process has ended (a zombie not yet reaped counts as ended)
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    [ "${stat%% *}" = Z ]
}
stop_pid() {     # TERM, up to 3 s grace, then KILL; `timeout` passes the signal on to its child
    local pid=$1 i
    if ! gone "$pid"; then
        kill -TERM "$pid" 2>/dev/null
        for i in $(seq 30); do gone "$pid" && break; sleep 0.1; done
        gone "$pid" || kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
    return 0
}
group_alive() {  # does process group $1 still have a member?
    kill -0 -- "-$1" 2>/dev/null
}
stop_group() {   # what CMD left behind in its own process group (the group id is CMD's PID)
    local pgid=$1 i
    group_alive "$pgid" || return 0
    echo "tray-session: terminating what is left of the command's process group $pgid" >&2
    kill -TERM -- "-$pgid" 2>/dev/null
    for i in $(seq 30); do group_alive "$pgid" || return 0; sleep 0.1; done
    kill -KILL -- "-$pgid" 2>/dev/null
}
cleanup() {
    local i
    trap - EXIT INT TERM
    if [ -n "$cmd_pid" ]; then
        stop_pid "$cmd_pid"
        stop_group "$cmd_pid"
    fi
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[$i]}"; done
    if [ "$keep" = 1 ] || [ "$status" -eq 125 ]; then
        echo "tray-session: logs kept in $work" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'status=130; exit 130' INT
trap 'status=143; exit 143' TERM

wait_for() {     # wait_for SECONDS command...: poll every 0.1 s
    local n=$(( $1 * 10 )); shift
    until "$@"; do
        n=$((n - 1)); [ "$n" -le 0 ] && return 1
        sleep 0.1
    done
}
setup_fail() {
    echo "tray-session: $1" >&2
    [ -n "${2:-}" ] && [ -f "$2" ] && tail -5 "$2" | sed 's/^/  | /' >&2
    exit 125
}

# --- X server -------------------------------------------------------------------------------
timeout -k 2 "$helper_life" Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 15 test -s "$work/display" || setup_fail "Xvfb did not start" "$work/xvfb.log"
DISPLAY=":$(head -1 "$work/display")"
export DISPLAY
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset WAYLAND_DISPLAY
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" "$work/config" "$work/cache"
chmod 700 "$XDG_RUNTIME_DIR"

# --- private session bus --------------------------------------------------------------------
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
timeout -k 2 "$helper_life" dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile \
    --print-address=1 >"$work/bus.addr" 2>"$work/dbus.log" &
pids+=($!)
wait_for 10 test -s "$work/bus.addr" || setup_fail "dbus-daemon did not start" "$work/dbus.log"
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus.addr")
export DBUS_SESSION_BUS_ADDRESS

# --- notification service -------------------------------------------------------------------
bus_has() {
    timeout -k 1 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null |
        grep -q "boolean true"
}
XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    timeout -k 2 "$helper_life" dunst >"$work/dunst.log" 2>&1 &
pids+=($!)
wait_for 10 bus_has org.freedesktop.Notifications || setup_fail "dunst did not register" "$work/dunst.log"

# --- tray host ------------------------------------------------------------------------------
tray_owned() {   # has the tray selection of screen 0 an owner?
    timeout -k 1 5 python3 "$here/tray_owned.py"
}
XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    timeout -k 2 "$helper_life" trayer --edge top --align left \
    --widthtype pixel --width "$PANEL_W" --heighttype pixel --height "$PANEL_H" \
    --SetDockType false --SetPartialStrut false --expand false >"$work/trayer.log" 2>&1 &
pids+=($!)
wait_for 10 tray_owned || setup_fail "trayer did not take the tray selection" "$work/trayer.log"

# --- the command ----------------------------------------------------------------------------
export TRAY_SESSION_DIR="$work"
export TRAY_SESSION_PANEL="0 0 $PANEL_W $PANEL_H"
# `timeout` puts itself into a process group of its own, whose id is cmd_pid
timeout -k 5 "$life" "$@" </dev/null &
cmd_pid=$!
wait "$cmd_pid"
status=$?
cmd_done=$cmd_pid
cmd_pid=""
stop_group "$cmd_done"
exit "$status"
