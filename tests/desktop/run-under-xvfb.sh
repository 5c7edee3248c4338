#!/bin/sh
# Runs a command under a private X server and a private session bus, as the
# desktop platform's tests need them: Xvfb on a display it picks itself, a
# dbus-daemon of its own, and the web view's sandbox off (the tests run as
# root, where Chromium refuses its sandbox; only this harness turns it off).
set -eu

work=$(mktemp -d /tmp/tolvek-xvfb-XXXXXX)
xvfb_pid=""
bus_pid=""
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# -displayfd: Xvfb takes the first free display and says which. -noreset:
# the tests connect one role after another, and a server that resets when
# its last client leaves refuses the next one for a moment.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
tries=0
while [ ! -s "$work/display" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "run-under-xvfb: Xvfb did not start" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY

dbus-daemon --session --fork --nosyslog --print-address=1 --print-pid=1 >"$work/bus"
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$work/bus")
bus_pid=$(sed -n 2p "$work/bus")
export DBUS_SESSION_BUS_ADDRESS

# The private X session is no Wayland one, whatever the caller's desktop is.
unset WAYLAND_DISPLAY XDG_SESSION_TYPE QT_QPA_PLATFORM
export QTWEBENGINE_DISABLE_SANDBOX=1
# Xvfb has no GPU; software rendering keeps runs alike on every machine.
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"

status=0
"$@" || status=$?
exit "$status"
