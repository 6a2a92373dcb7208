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
# Tests the 32-bit build when 32-bit Wine can run here, else the 64-bit one
# (BRISVANE_WINDOWS_BITS=32 or 64 chooses). Exit status 0 only when every
# check passes. Prints the time of each part.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup_brisvane_windows.sh >&2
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
can_run_32() { [[ -x /usr/lib/wine/wine ]] && /usr/lib/wine/wine --version >/dev/null 2>&1; }
bits=${BRISVANE_WINDOWS_BITS:-}
if [[ -z $bits ]]; then
  if can_run_32; then bits=32; else
    bits=64
    echo "== 32-bit Wine cannot run on this kernel (no 32-bit programs): testing the 64-bit build"
  fi
fi
build_dir=build-brisvane-win$bits

# A failed step is reported by the checks after it; the run goes on.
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
display=90
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
mkdir -p "$WINEPREFIX"
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
fi
wineserver -p
for value in Managed UseTakeFocus; do
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v "$value" /d N /f >/dev/null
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
wait_for() {  # command string, seconds
  local tries=$((${2:-30} * 10))
  while ((tries-- > 0)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
probe() { wine "$probe_exe" "$@" 2>/dev/null | tr -d '\r' || true; }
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

# The tracker's and the window layer's unit tests, on real windows.
if wine "$build_dir/tests/host_windows/brisvane_window_tests.exe" >"$work/unit.out" 2>&1; then
  check "unit tests of the tracker and the window layer on real windows" true
else
  tr -d '\r' <"$work/unit.out" | grep -E 'FAILED|Failure|Expected|Which is' | sed 's/^/      /'
  check "unit tests of the tracker and the window layer on real windows" false
fi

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
wine regsvr32 /s /u "$work/panel/OrvelLauncher.dll" 2>/dev/null || true
wine regsvr32 /s /u /n /i:machine "$work/panel/OrvelLauncher.dll" 2>/dev/null || true
wine "$work/app/Brisvane.exe" >/dev/null 2>"$work/unregistered.err" &
pid=$!
check "unregistered: the error box appears" wait_for '[[ $(val "$(probe error)" found) == 1 ]]'
check "unregistered: no main window shown" eval '! main_shown'
press_return_in Brisvane || true
status=0
wait "$pid" || status=$?
check "unregistered: ends with status 1" eq "$status" 1
check "unregistered: the report names the class" eq "$(tr -d '\r' <"$work/unregistered.err")" \
  "Brisvane: cannot create OrvelLauncher.MainControl: no class of that name is registered (0x800401f3)"
check "unregistered: the control was told nothing" eq "$(log_lines)" 0

# --- registration for the current user (HKCU, no administrator)
wine regsvr32 /s "$work/panel/OrvelLauncher.dll"
user_key=$(wine reg query 'HKCU\Software\Classes\OrvelLauncher.MainControl\CLSID' 2>/dev/null | tr -d '\r')
check "regsvr32 registers the ProgID under HKCU" \
  eval '[[ $user_key == *"{C44812F1-451B-4CD4-808C-978534CE853E}"* ]]'
server=$(wine reg query 'HKCU\Software\Classes\CLSID\{C44812F1-451B-4CD4-808C-978534CE853E}\InprocServer32' \
  2>/dev/null | tr -d '\r')
check "regsvr32 registers the server's path under HKCU" eval '[[ $server == *OrvelLauncher.dll* && $server == *Apartment* ]]'
# Wine's COM reads HKEY_CLASSES_ROOT from the machine's classes only (it
# has no per-user view), so the rest of the run registers for the machine.
wine regsvr32 /s /u "$work/panel/OrvelLauncher.dll"
wine regsvr32 /s /n /i:machine "$work/panel/OrvelLauncher.dll"

# --- start with switches; caption, sizes, position, hook, writes
rm -f "$log"
wine "$work/app/Brisvane.exe" /ModalChildren/ModelessDialogs >/dev/null 2>"$work/first.err" &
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
  eq "$(grep -v '^HostActive=' "$log" | paste -sd, -)" "ModalChildFlag=0,ModalDialogFlag=1,ModalChildFlag=1,ModalDialogFlag=0"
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
check "More: the panel grew" eval '[[ $more == *"top|OrvelLauncherMainControl||0,0,425,160|"* && $more == *"|Less|"* ]]'
xdotool mousemove "$x" "$y" click 1 || true
check "Less: back to the first size" wait_for '[[ $(val "$(probe main)" height) == '"$height"' ]]' 10
check "Less: client height again 73" eq "$(val "$(probe main)" client_height)" 73

# --- a second start: its own splash, then the box; the first runs on
wine "$work/app/Brisvane.exe" >/dev/null 2>&1 &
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
wait "$second" || status=$?
check "second start ends with status 0 when the box is dismissed" eq "$status" 0
check "the first runs on" eval 'main_shown && kill -0 '"$first"
probe close >/dev/null || true
status=0
wait "$first" || status=$?
check "closed by its close box: status 0" eq "$status" 0

# --- closing gives the window its own procedure back (watched in-process)
wine "$build_dir/tests/host_windows/brisvane_close_check.exe" >"$work/close.out" 2>&1 &
watched=$!
check "watched run: main window shown" wait_for main_shown
import -window root -crop 480x140+20+15 "$work/shots/main.png" 2>/dev/null || true
probe close >/dev/null || true
status=0
wait "$watched" || status=$?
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
echo "== Brisvane on Windows: $((SECONDS - started)) s, $failures failed"
((failures == 0))
