#!/usr/bin/env bash
# Tests scripts/windows/wine_run.sh against stand-in loaders (no Wine needed): which
# failed starts it retries (Wine's own start-up failures, with and without a
# thread number) and which it never runs again (a program that ran, wrote,
# or crashed). Exit status 0 when every case holds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A loader that counts its starts and answers with the given status,
# standard output and standard error.
loader() {  # name, status, stdout text, stderr text
  cat >"$work/$1" <<LOADER
#!/usr/bin/env bash
echo start >>"$work/$1.starts"
printf '%b' '$3'
printf '%b' '$4' >&2
exit $2
LOADER
  chmod +x "$work/$1"
}
case_() {  # name, expected starts, expected status, status, stdout, stderr
  local name=$1 starts=$2 want=$3 status=0
  loader "$name" "$4" "$5" "$6"
  WINE_RUN_LOADER="$work/$name" "$here/wine_run.sh" program.exe >/dev/null 2>"$work/$name.err" || status=$?
  local got
  got=$(grep -c . "$work/$name.starts")
  if [[ $got == "$starts" && $status == "$want" ]]; then echo "ok    $name"; else
    echo "FAIL  $name: $got starts, status $status (expected $starts starts, status $want)"
    failures=$((failures + 1))
  fi
}
case_ "status 1, only Wine's channel lines with a thread number: retried" 3 1 1 "" '0024:err:module:import_dll Loading failed\n'
case_ "the shared user data, no thread number: retried" 3 1 1 "" 'wine: failed to map the shared user data: c0000018\n'
case_ "kernel32 missing from the prefix (status 53): retried, then given up" 3 53 53 "" \
  'wine: could not load kernel32.dll, status c0000135\n'
case_ "a channel line without a thread number, status 1: retried" 3 1 1 "" 'err:virtual:map_view out of memory\n'
case_ "a program that wrote and ended with status 1: run once" 1 1 1 'result\n' ''
case_ "a program's own error message: run once" 1 1 1 "" 'Tolvaran: cannot read cube.raw\n'
case_ "a crash (unhandled exception): run once" 1 5 5 "" 'wine: Unhandled page fault on read access to 00000000\n'
case_ "success: run once" 1 0 0 'done\n' '0024:fixme:ntdll:NtQuerySystemInformation info_class\n'
# Wine's channel lines are kept from the caller; the program's own are not.
loader passes 0 'out\n' '0024:fixme:x:y noise\nprogram says\n'
if [[ $(WINE_RUN_LOADER="$work/passes" "$here/wine_run.sh" program.exe 2>&1 >/dev/null) == "program says" ]]; then
  echo "ok    Wine's own lines dropped, the program's passed on"
else
  echo "FAIL  Wine's own lines dropped, the program's passed on"
  failures=$((failures + 1))
fi
((failures == 0))
