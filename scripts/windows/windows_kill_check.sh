#!/usr/bin/env bash
# Ends Tolvaran.exe under Wine by SIGKILL, SIGTERM and SIGINT while its
# outputs are open, and checks that no temporary file stays and that the
# earlier output files are byte for byte as they were.
# Usage: scripts/windows/windows_kill_check.sh [TOLVARAN_EXE] (default build-win's);
# the Wine prefix and server of scripts/windows/wine_env.sh (wine_start first).
set -euo pipefail
cd "$(dirname "$0")/../.."
exe=$(realpath "${1:-build-win/src/unmix/Tolvaran.exe}")
sample=$(realpath "${SAMPLE_TOOL:-build/tools/make_sample_cube}")
work=$(realpath "$(mktemp -d)")
trap 'rm -rf "$work"' EXIT
cd "$work"
"$sample" -n 3 -x 384 -y 384 . >/dev/null
head -c 1000 /dev/urandom >out.raw
head -c 200 /dev/urandom >spec.raw
sha256sum out.raw spec.raw >earlier.sum
failed=0
for signal in KILL TERM INT; do
  # A wide filter keeps the run busy for seconds after it opened its outputs.
  # A background job starts with SIGINT ignored: give it the default back.
  env --default-signal=INT wine "$exe" -x384 -y384 -n3 -u2 -g80 -s spec.raw cube.raw out.raw >/dev/null 2>&1 &
  run=$!
  for _ in $(seq 400); do
    (($(find . -maxdepth 1 -name '.*.tmp' | wc -l) == 2)) && break
    sleep 0.025
  done
  opened=$(find . -maxdepth 1 -name '.*.tmp' | wc -l)
  # The Windows process itself (Wine starts it beside the launcher): the one
  # running in this run's own folder.
  target=$run
  for pid in $(pgrep -f "$(basename "$exe")" || true); do
    if [[ $(readlink "/proc/$pid/cwd" 2>/dev/null) == "$work" && $(tr '\0' ' ' <"/proc/$pid/cmdline") == Z:* ]]; then
      target=$pid
    fi
  done
  [[ -n ${KILL_CHECK_VERBOSE:-} ]] && echo "SIG$signal to $target (launcher $run)" >&2
  kill -"$signal" "$target" 2>/dev/null || true
  wait "$run" 2>/dev/null || true
  # Wine's server closes the ended process's handles a moment later.
  for _ in $(seq 200); do
    (($(find . -maxdepth 1 -name '.*.tmp' | wc -l) == 0)) && break
    sleep 0.025
  done
  left=$(find . -maxdepth 1 -name '.*.tmp' -printf '%f ')
  if ((opened != 2)) || [[ -n $left ]] || ! sha256sum --quiet -c earlier.sum; then
    echo "windows_kill_check: SIG$signal: outputs open $opened, left: ${left:-none}" >&2
    failed=1
    rm -f ./.*.tmp
  fi
done
((failed == 0)) && echo "windows_kill_check: SIGKILL, SIGTERM, SIGINT: no temporary file, earlier files intact"
exit "$failed"
