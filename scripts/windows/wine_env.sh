# Sourced by the Windows scripts: one Wine prefix for the project's runs,
# kept beside the dependency cache, quiet and without network installers.
# wine_start starts one persistent wineserver for the whole run, so each
# program start does not pay for a server start; wine_stop ends it.
export WINEPREFIX=${WINEPREFIX:-${UNMIX_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvaran-windows}/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer dialogs (they would wait for a click).
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64
# 64-bit programs start through the 64-bit loader itself: with 32-bit Wine
# installed, `wine` starts the 32-bit loader first, which hands them on.
if [[ -x /usr/lib/wine/wine64 ]]; then
  export WINE64=/usr/lib/wine/wine64
else
  export WINE64=wine
fi
export WINE_RUN_LOADER=${WINE_RUN_LOADER:-$WINE64}

# True when 32-bit Wine is installed and can run on this kernel.
wine32_runs() { [[ -x /usr/lib/wine/wine ]] && /usr/lib/wine/wine --version >/dev/null 2>&1; }

# Makes $WINEPREFIX (of $WINEARCH) if it is not there, and repairs a 64-bit
# prefix made while 32-bit Wine was not installed: it has no 32-bit system
# (no syswow64\kernel32.dll), and once wine32 is installed every start
# through `wine` fails with "could not load kernel32.dll" (status 53). Wine
# brings a prefix up to date only when .update-timestamp differs from its
# own files, which installing wine32 leaves as they were.
wine_prefix() {
  mkdir -p "$WINEPREFIX"
  local boot=wine
  [[ $WINEARCH == win64 ]] && boot=$WINE64
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    "$boot" wineboot --init >/dev/null 2>&1 || true
    wineserver -w
  elif [[ $WINEARCH == win64 && ! -f $WINEPREFIX/drive_c/windows/syswow64/kernel32.dll ]] && wine32_runs &&
    grep -q '^#arch=win64' "$WINEPREFIX/system.reg"; then
    echo "wine: $WINEPREFIX was made without 32-bit Wine; updating it" >&2
    rm -f "$WINEPREFIX/.update-timestamp"
    "$boot" wineboot -u >/dev/null 2>&1 || true
    wineserver -w
  fi
}

wine_start() {
  wine_prefix
  # A server already running for this prefix (an earlier run's) serves as well.
  wineserver -p 2>/dev/null || true
}

wine_stop() {
  wineserver -k 2>/dev/null || true
}
