# Sourced by the Windows scripts: one Wine prefix for the project's runs,
# kept beside the dependency cache, quiet and without network installers.
# wine_start starts one persistent wineserver for the whole run, so each
# program start does not pay for a server start; wine_stop ends it.
export WINEPREFIX=${WINEPREFIX:-${UNMIX_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvaran-windows}/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer dialogs (they would wait for a click).
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64

wine_start() {
  mkdir -p "$WINEPREFIX"
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wineboot --init >/dev/null 2>&1 || true
    wineserver -w
  fi
  # A server already running for this prefix (an earlier run's) serves as well.
  wineserver -p 2>/dev/null || true
}

wine_stop() {
  wineserver -k 2>/dev/null || true
}
