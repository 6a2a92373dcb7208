#!/usr/bin/env bash
# Runs the window program's tests that need a real X server (ctest label
# x11) on a display of their own: Xvfb at a free display number, 1024 x 768,
# with the openbox window manager. Both are ended however the run ends.
# Usage: scripts/test/x11_tests.sh [build-dir] [more ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${1:-${BUILD_DIR:-build}}
shift $(($# > 0 ? 1 : 0))
for tool in Xvfb openbox xdotool wmctrl xprop xwininfo xmessage import convert; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

xvfb_pid='' wm_pid='' tests_pid=''
cleanup() {
  # The tests with every program they started, then the window manager,
  # then the server it runs on.
  if [[ -n $tests_pid ]]; then
    kill -TERM -- "-$tests_pid" 2>/dev/null || true
    wait "$tests_pid" 2>/dev/null || true
  fi
  for pid in $wm_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Xvfb picks a free display number and writes it to fd 3.
exec 3<> >(:)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 3>&3 &
xvfb_pid=$!
read -r -t 20 number <&3 || { echo "Xvfb did not start" >&2; exit 1; }
exec 3<&-
export DISPLAY=:$number QT_QPA_PLATFORM=xcb

# openbox now and then quits at once on a display that has just started;
# a second or third start takes.
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
for attempt in 1 2 3; do
  openbox --sm-disable >/dev/null 2>&1 &
  wm_pid=$!
  for _ in $(seq 200); do
    wm_running && break
    kill -0 "$wm_pid" 2>/dev/null || break
    sleep 0.05
  done
  wm_running && break
  echo "openbox did not start (attempt $attempt)" >&2
  kill "$wm_pid" 2>/dev/null || true
  wait "$wm_pid" 2>/dev/null || true
  sleep 0.5
done
wm_running || { echo "openbox did not start" >&2; exit 1; }

echo "== X tests on display $DISPLAY with openbox"
# In a process group of their own, waited for in the background, so that a
# signal to this script ends them at once and takes their programs along.
setsid ctest --test-dir "$build_dir" -L x11 --output-on-failure "$@" &
tests_pid=$!
status=0
wait "$tests_pid" || status=$?
tests_pid=''
exit "$status"
