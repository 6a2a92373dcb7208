#!/usr/bin/env bash
# Builds Brisvane and its stand-in control for Windows (32-bit, the shipped
# build, and 64-bit) and tests one of them under Wine on an Xvfb display of
# its own without a window manager, driven as a user would drive it: the
# control registered with regsvr32, Brisvane.exe started from another
# folder, windows focused with xdotool, More clicked with the mouse. What the
# program told the control comes from the control's write log; what its
# windows look like comes from brisvane_probe, which asks user32 from
# another process. One wineserver serves the whole run.
#
# Tests the 32-bit build, the shipped one, when this kernel runs 32-bit
# programs (/lib/ld-linux.so.2 --version runs) and 32-bit Wine is installed,
# else the 64-bit one with a line that says why (BRISVANE_WINDOWS_BITS=32 or
# 64 chooses). Exit status 0 only when every check passes; a check whose
# program crashes or a step that stops the script is a FAIL line with the
# reason. Prints the time of each part.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/windows/setup_brisvane_windows.sh >&2
# shellcheck source=scripts/windows/wine_env.sh
source scripts/windows/wine_env.sh
started=$SECONDS
lap_start=$SECONDS
lap() { echo "== $1: $((SECONDS - lap_start)) s"; lap_start=$SECONDS; }

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
build() {  # build dir, toolchain file
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$2" \
    -DUNMIX_BRISVANE_ONLY=ON -DBUILD_TESTING=ON "${launcher[@]}" >/dev/null
  nice -n 5 cmake --build "$1" -j2 >/dev/null
}
echo "== Brisvane for Windows: build"
build build-brisvane-win32 mingw-w64-i686.cmake
build build-brisvane-win64 mingw-w64-x86_64.cmake
lap "32-bit and 64-bit builds"

# Debian's 32-bit Wine needs a kernel that runs 32-bit Linux programs.
bits=${BRISVANE_WINDOWS_BITS:-}
if [[ -z $bits ]]; then
  bits=64
  if [[ ! -e /lib/ld-linux.so.2 ]]; then
    echo "== no i386 C library (/lib/ld-linux.so.2) to tell whether this kernel runs 32-bit programs: testing the 64-bit build"
  elif ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
    echo "== this kernel does not run 32-bit programs (/lib/ld-linux.so.2 --version fails): testing the 64-bit build"
  elif ! wine32_runs; then
    echo "== 32-bit Wine (wine32:i386) is not installed: testing the 64-bit build"
  else
    bits=32
  fi
fi
build_dir=build-brisvane-win$bits
# The loader for this build's programs: 64-bit ones go to wine64 itself.
wine=wine
[[ $bits == 64 ]] && wine=$WINE64

# From here on a failed step is reported by the checks after it and the
# run goes on; anything that still stops the script says so.
set +e
trap 'echo "FAIL  the test script stopped at line $LINENO: $BASH_COMMAND (status $?)"; failures=$((failures + 1))' ERR
failures=0
check() {  # name, command...
  local name=$1
  shift
  if "$@"; then echo "ok    $name"; else
    echo "FAIL  $name"
    failures=$((failures + 1))
  fi
}
eq() {
  [[ "$1" == "$2" ]] && return 0
  echo "      expected [$2], got [$1]"
  return 1
}
# Tools and the prefix. Wine draws the frames itself (no window manager) and
# takes the X focus as the activation (xdotool windowfocus).
export WINEPREFIX=${BRISVANE_WINEPREFIX:-${UNMIX_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvaran-windows}/brisvane-prefix-win$bits}
export WINEARCH=win$bits WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
xvfb_pid=
cleanup() {
  wineserver -k 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# The server picks a free display itself and names it (-displayfd): two
# runs at once never share one.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
check "a display of our own ($DISPLAY)" eval '[[ $DISPLAY != ":" ]] && kill -0 $xvfb_pid && xdpyinfo >/dev/null 2>&1'
wine_prefix
wineserver -p || true
for value in Managed UseTakeFocus; do
  "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v "$value" /d N /f >/dev/null
done
lap "display, Wine prefix and server"

# The program and the control in folders of their own: nothing but the
# registry leads the program to the control.
mkdir -p "$work/app" "$work/panel"
cp "$build_dir/src/host/Brisvane.exe" "$work/app/"
cp "$build_dir/src/host/OrvelLauncher.dll" "$work/panel/"
probe_exe=$build_dir/tests/host_windows/brisvane_probe.exe
log=$work/control.log
export ORVEL_LAUNCHER_LOG="Z:$log"

# The exit status of a started program; when it does not end within the
# given seconds it is killed and the status is 124.
finish() {  # pid, seconds
  local tries=$((${2:-30} * 10))
  while kill -0 "$1" 2>/dev/null && ((tries-- > 0)); do sleep 0.1; done
  if kill -0 "$1" 2>/dev/null; then
    echo "      the program did not end within ${2:-30} s: killed"
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    return 124
  fi
  wait "$1"
}
wait_for() {  # command string, seconds
  local tries=$((${2:-30} * 10))
  while ((tries-- > 0)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
probe() { "$wine" "$probe_exe" "$@" 2>/dev/null | tr -d '\r' || true; }
# The texts of the error box, one line each (its icon has none).
box_texts() { probe "$1" | grep '^child' | cut -d'|' -f2,3 | sed -n 's/^Static|//p' | grep -v '^$' || true; }
settings_writes() { grep -v '^HostActive=\|^ambient:' "$log" | paste -sd, - || true; }
val() { sed -n "s/^$2=//p" <<<"$1" | head -1; }
log_lines() { [[ -f $log ]] && grep -c . "$log" || echo 0; }
host_active() { grep '^HostActive=' "$log" | sed 's/^HostActive=//' | tail -n "+$1" | paste -sd, -; }
last_active() { grep '^HostActive=' "$log" | tail -1 | sed 's/^HostActive=//'; }
active_count() { grep -c '^HostActive=' "$log" || true; }
x_window() { xdotool search --name "^$1\$" 2>/dev/null | head -1; }
press_return_in() {  # X window title
  local id
  id=$(x_window "$1")
  [[ -n $id ]] && xdotool windowfocus --sync "$id" && xdotool key Return
}
main_shown() { [[ $(val "$(probe main)" visible) == 1 ]]; }

echo "== behaviour under Wine ($bits-bit)"
objdump=x86_64-w64-mingw32-objdump
[[ $bits == 32 ]] && objdump=i686-w64-mingw32-objdump
imports=$($objdump -p "$work/app/Brisvane.exe" | sed -n 's/^\s*DLL Name: //p' | paste -sd, -)
check "Brisvane.exe imports Windows' own DLLs only, not the control" \
  eval '[[ $imports == *ole32.dll* && $imports != *[Oo]rvel* ]]' 

# A Google Test program under Wine: ok when it passed; else its failures,
# or, when it crashed, its status and the test it was in.
unit_tests() {  # name, program, arguments...
  local name=$1 program=$2 status=0
  shift 2
  "$wine" "$program" "$@" >"$work/unit.out" 2>&1 || status=$?
  tr -d '\r' <"$work/unit.out" >"$work/unit.txt"
  if ((status == 0)); then
    grep '^\[  SKIPPED \] [A-Za-z].* ms)$' "$work/unit.txt" | sed 's/^/      /' || true
    grep -A1 'Skipped$' "$work/unit.txt" | grep -v 'Skipped$\|^--$\|^\[' | sort -u | sed 's/^/      skipped: /' || true
    check "$name" true
  elif grep -q '^\[==========\] .* ran\.' "$work/unit.txt"; then
    grep -E 'FAILED|Failure|Expected|Which is' "$work/unit.txt" | sed 's/^/      /' || true
    check "$name" false
  else
    echo "      crashed: status $status before its summary, in $(grep '^\[ RUN' "$work/unit.txt" | tail -1 | sed 's/^\[ RUN *\] //')"
    tail -5 "$work/unit.txt" | sed 's/^/      /'
    check "$name" false
  fi
}
unit_tests "unit tests of the tracker and the window layer on real windows" \
  "$build_dir/tests/host_windows/brisvane_window_tests.exe"

# The shipped 32-bit build, whether or not it can run here: x86 programs,
# and the server's entry points under the plain names COM looks for.
w32=build-brisvane-win32/src/host
check "32-bit build: Brisvane.exe and OrvelLauncher.dll are x86" eq \
  "$(i686-w64-mingw32-objdump -f "$w32/Brisvane.exe" "$w32/OrvelLauncher.dll" | grep -c 'file format pei-i386')" 2
exports32=$(i686-w64-mingw32-objdump -p "$w32/OrvelLauncher.dll" | awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
  on && NF == 0 { on = 0 } on { print $NF }' | paste -sd, -)
check "32-bit build: the server's exports" eq "$exports32" \
  "DllCanUnloadNow,DllGetClassObject,DllInstall,DllRegisterServer,DllUnregisterServer"

# --- the unregistered control: the design's "cannot be created" path
# A start that cannot go on: the error box with exactly `text`, no main
# window, status 1, the same text on the error output.
failed_start() {  # name, text, extra environment...
  local name=$1 text=$2 status=0 pid
  shift 2
  rm -f "$log"
  env "$@" "$wine" "$work/app/Brisvane.exe" >/dev/null 2>"$work/failed.err" &
  pid=$!
  check "$name: the error box appears" wait_for '[[ $(val "$(probe error)" found) == 1 ]]'
  check "$name: the box's text" eq "$(box_texts error)" "$text"
  check "$name: no main window shown" eval '! main_shown'
  press_return_in Brisvane || true
  finish "$pid" || status=$?
  check "$name: ends with status 1" eq "$status" 1
  check "$name: the report on the error output" eq "$(tr -d '\r' <"$work/failed.err")" "Brisvane: $text"
}

# --- the unregistered control: the design's "cannot be created" path
"$wine" regsvr32 /s /u "$work/panel/OrvelLauncher.dll" 2>/dev/null || true
"$wine" regsvr32 /s /u /n /i:machine "$work/panel/OrvelLauncher.dll" 2>/dev/null || true
failed_start unregistered \
  "cannot create OrvelLauncher.MainControl: no class of that name is registered (0x800401f3)"
check "unregistered: the control was told nothing" eq "$(log_lines)" 0

# --- registration for the current user (HKCU, no administrator)
"$wine" regsvr32 /s "$work/panel/OrvelLauncher.dll"
user_key=$("$wine" reg query 'HKCU\Software\Classes\OrvelLauncher.MainControl\CLSID' 2>/dev/null | tr -d '\r')
check "regsvr32 registers the ProgID under HKCU" \
  eval '[[ $user_key == *"{C44812F1-451B-4CD4-808C-978534CE853E}"* ]]'
server=$("$wine" reg query 'HKCU\Software\Classes\CLSID\{C44812F1-451B-4CD4-808C-978534CE853E}\InprocServer32' \
  2>/dev/null | tr -d '\r')
check "regsvr32 registers the server's path under HKCU" eval '[[ $server == *OrvelLauncher.dll* && $server == *Apartment* ]]'
# Windows merges the user's classes into HKEY_CLASSES_ROOT; Wine 8 does
# not (its HKCR is the machine's classes alone), so there the per-user
# registration alone leaves the class unknown to COM, and the program says so.
if "$wine" reg query 'HKCR\OrvelLauncher.MainControl\CLSID' >/dev/null 2>&1; then
  echo "      HKEY_CLASSES_ROOT shows the user's classes: per-user registration alone serves"
  rm -f "$log"
  "$wine" "$work/app/Brisvane.exe" >/dev/null 2>&1 &
  pid=$!
  check "per-user registration alone: main window shown" wait_for main_shown
  probe close >/dev/null
  finish "$pid" || true
else
  echo "      HKEY_CLASSES_ROOT does not show the user's classes (Wine has no per-user view)"
  failed_start "per-user registration alone" \
    "cannot create OrvelLauncher.MainControl: no class of that name is registered (0x800401f3)"
fi
"$wine" regsvr32 /s /u "$work/panel/OrvelLauncher.dll"
"$wine" regsvr32 /s /n /i:machine "$work/panel/OrvelLauncher.dll"

# --- the container and the stand-in: user mode, ambient properties,
# events, refusals; the message filter between two apartments
unit_tests "the container and the stand-in control; the message filter" \
  "$build_dir/tests/host_windows/brisvane_container_tests.exe"

# --- a control that cannot be activated, and one that refuses a start-up write
failed_start "cannot activate" \
  "cannot create OrvelLauncher.MainControl: it cannot be activated in place (0x80004005)" ORVEL_LAUNCHER_REFUSE=activate
failed_start "refused write" "the control refused the value of ModalDialogFlag" ORVEL_LAUNCHER_REFUSE=ModalDialogFlag
check "refused write: the writes before it were made" eq "$(settings_writes)" "ModalChildFlag=0"

# --- start with switches; caption, sizes, position, hook, writes
rm -f "$log"
"$wine" "$work/app/Brisvane.exe" /ModalChildren/ModelessDialogs >/dev/null 2>"$work/first.err" &
first=$!
check "main window shown" wait_for main_shown
main=$(probe main)
check "caption" eq "$(val "$main" text)" "Orvel Control"
check "client area 6330 x 1095 twips" eq "$(val "$main" client_width)x$(val "$main" client_height)" 422x73
check "fixed single border, minimise box, no maximise box" \
  eq "$(val "$main" caption)$(val "$main" sysmenu)$(val "$main" minimizebox)$(val "$main" maximizebox)$(val "$main" sizable)" 11100
width=$(val "$main" width)
height=$(val "$main" height)
sw=$(val "$main" screen_width)
sh=$(val "$main" screen_height)
# (screen - window) / 18 across, / 24 down, in twips, single precision.
want_left=$(awk -v s="$sw" -v w="$width" 'BEGIN { printf "%d", ((s * 15 - w * 15) / 18) / 15 + 0.5 }')
want_top=$(awk -v s="$sh" -v h="$height" 'BEGIN { printf "%d", ((s * 15 - h * 15) / 24) / 15 + 0.5 }')
check "placed by its outer size" eq "$(val "$main" left),$(val "$main" top)" "$want_left,$want_top"
check "tracker hooked: both properties on the window" eq "$(val "$main" prop_MsgTarget)$(val "$main" prop_OrgWndProc)" 11
check "control in place at (0, 0), 6375 x 1095 twips" eq "$(val "$main" child0)" \
  "top|OrvelLauncherMainControl||0,0,425,73|left|shown"
check "start-up writes: defaults, then the switches in order" \
  eq "$(settings_writes)" "ModalChildFlag=0,ModalDialogFlag=1,ModalChildFlag=1,ModalDialogFlag=0"
check "the control ran in user mode under the name MainControl1" eq \
  "$(grep '^ambient:\(UserMode\|DisplayName\|MessageReflect\)=' "$log" | paste -sd, -)" \
  "ambient:UserMode=True,ambient:DisplayName=MainControl1,ambient:MessageReflect=True"
check "the control shows the flags it was given" eval \
  '[[ $main == *"|Modal children: on   Modal dialogs: off|"* ]]'
check "active at start, the control told so last" wait_for '[[ $(last_active) == True ]]' 10
check "the control shows it is active" wait_for '[[ $(probe main) == *"|Window active|"* ]]' 10

# --- another program takes the focus and gives it back
sleep 0.5
before=$(active_count)
xmessage -name thief -title thief thief >/dev/null 2>&1 &
thief=$!
wait_for '[[ -n $(x_window thief) ]]' 10 || true
xdotool windowfocus --sync "$(x_window thief)" || true
check "focus lost: window and application told False" \
  wait_for '[[ $(active_count) -ge $((before + 2)) && $(last_active) == False ]]' 10
xdotool windowfocus --sync "$(x_window 'Orvel Control')" || true
check "focus given back: True again" wait_for '[[ $(active_count) -ge $((before + 4)) && $(last_active) == True ]]' 10
sleep 0.5
check "two writes each way" eq "$(host_active $((before + 1)))" "False,False,True,True"
kill "$thief" 2>/dev/null || true

# --- minimise and restore
probe minimize >/dev/null || true
check "minimised: HostActive False" wait_for '[[ $(val "$(probe main)" minimized) == 1 && $(last_active) == False ]]' 10
probe restore >/dev/null || true
check "restored: HostActive True" wait_for '[[ $(val "$(probe main)" minimized) == 0 && $(last_active) == True ]]' 10

# --- More and Less: the control asks for its height through HeightChanged
main=$(probe main)
x=$(($(val "$main" client_left) + 410))
y=$(($(val "$main" client_top) + 14))
frame=$(($(val "$main" height) - $(val "$main" client_height)))
xdotool mousemove "$x" "$y" click 1 || true
check "More: the window takes the height the control asks for" \
  wait_for '[[ $(val "$(probe main)" client_height) == 160 ]]' 10
more=$(probe main)
check "More: outer height follows, width and place kept" \
  eq "$(val "$more" height),$(val "$more" width),$(val "$more" left),$(val "$more" top)" \
  "$((160 + frame)),$width,$want_left,$want_top"
check "More: the panel grew" eval '[[ $more == *"top|OrvelLauncherMainControl||0,0,425,160|"* && $more == *"|&Less|"* ]]'
xdotool mousemove "$x" "$y" click 1 || true
check "Less: back to the first size" wait_for '[[ $(val "$(probe main)" height) == '"$height"' ]]' 10
check "Less: client height again 73" eq "$(val "$(probe main)" client_height)" 73

# --- the keyboard reaches the control: Tab through its controls, mnemonics
xdotool windowfocus --sync "$(x_window 'Orvel Control')" || true
focus() { val "$(probe main)" focus; }
check "the focus is in the control" wait_for '[[ $(focus) == "Button|&More" ]]' 10
xdotool key Tab || true
check "Tab: to the control's next tab stop" wait_for '[[ $(focus) == "Button|&Hold stage" ]]' 10
xdotool key shift+Tab || true
check "Shift+Tab: back" wait_for '[[ $(focus) == "Button|&More" ]]' 10
xdotool key alt+m || true
check "Alt+M, the control's mnemonic: More" wait_for '[[ $(val "$(probe main)" client_height) == 160 ]]' 10
xdotool key alt+l || true
check "Alt+L: Less" wait_for '[[ $(val "$(probe main)" client_height) == 73 ]]' 10

# --- a second start: its own splash, then the box; the first runs on
"$wine" "$work/app/Brisvane.exe" >/dev/null 2>&1 &
second=$!
check "second start: the box" wait_for '[[ $(val "$(probe box)" found) == 1 ]]'
box=$(probe box)
splash=$(probe splash)
main=$(probe main)
check "box: text, one OK button, no icon" eval \
  '[[ $box == *"|Static|The Orvel Control program is already running.|"* && $(grep -c "|Button|" <<<"$box") == 1 && $box == *"|Button|OK|"* && $box != *"|icon|"* ]]'
check "box belongs to the second process" eval '[[ $(val "$box" process) != $(val "$main" process) ]]'
check "splash on screen behind the box: no caption, dialog frame, not in the task bar" \
  eq "$(val "$splash" visible)$(val "$splash" caption)$(val "$splash" dlgframe)$(val "$splash" toolwindow)|$(val "$splash" text)" "1011|"
check "splash: client 5265 x 1965 twips, centred" \
  eq "$(val "$splash" client_width)x$(val "$splash" client_height)@$(val "$splash" left),$(val "$splash" top)" \
  "351x131@$(((sw - $(val "$splash" width)) / 2)),$(((sh - $(val "$splash" height)) / 2))"
check "splash: Frame1 and its three labels" eq "$(grep '^child' <<<"$splash" | cut -d= -f2 | cut -d'|' -f2-5 | paste -sd';' -)" \
  "Button||8,0,335,125|left;Static|Orvel Control|16,40,320,37|center;Static|2.36.88|16,72,313,17|right;Static|Quorin Corporation|16,104,313,17|right"
mkdir -p "$work/shots"
import -window root -crop 500x300+262+234 "$work/shots/splash-and-box.png" 2>/dev/null || true
press_return_in "Quorin Orvel Control" || true
status=0
finish "$second" || status=$?
check "second start ends with status 0 when the box is dismissed" eq "$status" 0
check "the first runs on" eval 'main_shown && kill -0 '"$first"
probe close >/dev/null || true
status=0
finish "$first" || status=$?
check "closed by its close box: status 0" eq "$status" 0

# --- closing gives the window its own procedure back (watched in-process)
"$wine" "$build_dir/tests/host_windows/brisvane_close_check.exe" >"$work/close.out" 2>&1 &
watched=$!
check "watched run: main window shown" wait_for main_shown
import -window root -crop 480x140+20+15 "$work/shots/main.png" 2>/dev/null || true
probe close >/dev/null || true
status=0
finish "$watched" || status=$?
tr -d '\r' <"$work/close.out" | sed 's/^/      /'
check "hooked while shown and at the close; own procedure back and no property at destroy" eq "$status" 0
check "the message filter is COM's, with the one-hour timeout" eq \
  "$(tr -d '\r' <"$work/close.out" | grep '^message_filter_' | paste -sd, -)" \
  "message_filter_held=1,message_filter_timeout=3600000"
# Fonts are per process: the splash's are read in the watched run.
check "splash labels: Arial bold, 18 pt and 9.75 pt" eq "$(tr -d '\r' <"$work/close.out" | sed -n 's/^splash_fonts=//p')" \
  "Arial -24 bold;Arial -13 bold;Arial -13 bold"

if [[ -n ${BRISVANE_SCREENSHOTS:-} ]]; then
  mkdir -p "$BRISVANE_SCREENSHOTS"
  cp "$work/shots/"*.png "$BRISVANE_SCREENSHOTS/"
fi
lap "behaviour checks"
trap - ERR
echo "== Brisvane on Windows: $((SECONDS - started)) s, $failures failed"
((failures == 0))
