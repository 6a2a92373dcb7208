#!/usr/bin/env bash
# Runs a Windows program under Wine and passes on its output and exit
# status. Now and then Wine fails to start a program at all (under load, or
# in a prefix that lacks a part): the program never ran, wrote nothing, and
# Wine's own lines say why. Such a start is retried (at most twice), with a
# note on standard error, Wine's own lines included; a program that ran is
# never run again. The program's output is held until it ends, so both
# reach the caller whole and in order.
#
# 64-bit programs go to /usr/lib/wine/wine64 when it exists: with 32-bit
# Wine installed, `wine` would first start the 32-bit loader, which hands
# them on, at about twice the cost of each start. WINE_RUN_LOADER chooses.
set -uo pipefail
loader=${WINE_RUN_LOADER:-}
if [[ -z $loader ]]; then
  loader=wine
  if [[ -x /usr/lib/wine/wine64 && -f $1 ]] && objdump -f "$1" 2>/dev/null | grep -q 'pei-x86-64'; then
    loader=/usr/lib/wine/wine64
  fi
fi
held=$(mktemp -d)
trap 'rm -rf "$held"' EXIT
# Wine's debug channels, with or without the thread number ("0024:err:").
channel='^([0-9a-f]{4}:)?(err|fixme|warn|trace):'
# Wine's loader refusing to start the program, with or without a thread number.
no_start='^([0-9a-f]{4}:)?(wine: (could not load (kernel32\.dll|ntdll\.so)|could not find BaseThreadInitThunk|failed to map the shared user data|failed to create main module|failed to load start\.exe|failed to start|failed to open)|wine client error:)'
only_wine_lines() { ! grep -Eqv "$channel|$no_start" "$held/err"; }
for attempt in 1 2 3; do
  WINEDEBUG=${WINE_RUN_DEBUG:--all,err+all} "$loader" "$@" >"$held/out" 2>"$held/err"
  status=$?
  if ((status != 0)) && [[ ! -s $held/out ]] && only_wine_lines &&
    { ((status == 1)) || grep -Eq "$no_start" "$held/err"; }; then
    if ((attempt < 3)); then
      { echo "wine_run: Wine did not start $1 (status $status, no output); starting it again"; cat "$held/err"; } >&2
      continue
    fi
    echo "wine_run: Wine did not start $1 in three tries (status $status)" >&2
  fi
  break
done
cat "$held/out"
grep -Ev "$channel" "$held/err" >&2
exit "$status"
