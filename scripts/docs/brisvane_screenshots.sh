#!/usr/bin/env bash
# Takes the two README screenshots of Brisvane from a real X server (Xvfb)
# with the openbox window manager:
#   docs/brisvane-main.png    the main window, with its frame, hosting the panel
#   docs/brisvane-splash.png  the splash; a second start is used to keep it on
#                             screen, since the first start replaces it at once
# Needs a built Brisvane (scripts/setup.sh), Xvfb, openbox, ImageMagick's
# import, xdotool, xprop, xwininfo and wmctrl. Usage: scripts/docs/brisvane_screenshots.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${1:-${BUILD_DIR:-build}}
exe=$build_dir/src/host/Brisvane
[[ -x $exe ]] || { echo "no $exe: build first (scripts/setup.sh)" >&2; exit 1; }
for tool in Xvfb openbox import xdotool xprop xwininfo wmctrl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

session=$(mktemp -d)  # private lock folder, so an instance of the user's own does not interfere
chmod 700 "$session"
pids=()
cleanup() {
  # Newest first: the programs, the window manager, then the server.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$session"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to fd 3.
exec 3<> >(:)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
read -r -t 20 number <&3 || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$number XDG_RUNTIME_DIR=$session QT_QPA_PLATFORM=xcb

openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || { echo "openbox did not start" >&2; exit 1; }

# Prints the id of the mapped window whose xwininfo line matches $1, waiting up to 20 s.
wait_window() {
  local pattern=$1 id
  for _ in $(seq 200); do
    # Unmapped windows may carry the same name (the toolkit's group leader).
    for id in $(xwininfo -root -tree 2>/dev/null | grep -E -- "$pattern" | awk '{print $1}' || true); do
      if xwininfo -id "$id" 2>/dev/null | grep -q IsViewable; then
        echo "$id"
        return 0
      fi
    done
    sleep 0.1
  done
  echo "no window matching $pattern" >&2
  return 1
}

mkdir -p docs
"$exe" &
first=$!
pids+=("$first")
main=$(wait_window '"Orvel Control": \(')
# The window manager's frame around it, once the window is the active one.
for _ in $(seq 200); do
  [[ $(xdotool getactivewindow 2>/dev/null) == $((main)) ]] && break
  sleep 0.1
done
frame=$(xwininfo -id "$main" -children | awk '/Parent window id/ {print $4}')
sleep 0.5  # let the first paint finish
import -window "$frame" docs/brisvane-main.png

# The second start shows its splash, then the message box on top of it. The
# box is the only window with the application title; the splash has none.
"$exe" &
second=$!
pids+=("$second")
box=$(wait_window '"Quorin Orvel Control": \(')
splash=$(wait_window '\(has no name\): \("Brisvane".* 357x137\+')
xdotool windowmove --sync "$box" 20 560
sleep 0.5  # the splash repaints what the box covered
import -window "$splash" docs/brisvane-splash.png
wmctrl -i -c "$box"
for _ in $(seq 100); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$second" 2>/dev/null; then echo "the second start did not end" >&2; exit 1; fi
wait "$second" || true

kill -TERM "$first"
wait "$first" || true
echo "wrote docs/brisvane-main.png docs/brisvane-splash.png"
