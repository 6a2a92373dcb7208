#!/usr/bin/env bash
# Runs a Windows program under Wine and passes on its output and exit
# status. Under load, Wine now and then fails to start a program at all: it
# exits with status 1 before the program has written a byte or made a file.
# Such a start is retried (at most twice), with a note on standard error,
# Wine's own error lines included; a program that ran is never run again.
# The program's output is held until it ends, so both reach the caller
# whole and in order.
set -uo pipefail
held=$(mktemp -d)
trap 'rm -rf "$held"' EXIT
for attempt in 1 2 3; do
  WINEDEBUG=${WINE_RUN_DEBUG:--all,err+all} wine "$@" >"$held/out" 2>"$held/err"
  status=$?
  # Wine's own lines start with a thread number and a channel ("0024:err:").
  if ((status == 1)) && [[ ! -s $held/out ]] && ! grep -qv '^[0-9a-f]\{4\}:\(err\|fixme\|warn\):' "$held/err"; then
    if ((attempt < 3)); then
      { echo "wine_run: Wine did not start $1 (status 1, no output); starting it again"; cat "$held/err"; } >&2
      continue
    fi
  fi
  break
done
cat "$held/out"
grep -v '^[0-9a-f]\{4\}:\(err\|fixme\|warn\):' "$held/err" >&2
exit "$status"
