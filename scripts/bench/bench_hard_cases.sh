#!/usr/bin/env bash
# Whole runs on the inputs that used to take minutes or more: four components
# on a cube of one spectrum (64^2 and 512^2), on two spectra in 2 x 2 blocks
# (a checkerboard the sampling grid sees both colours of), on the 64 x 64
# sample smoothed flat (-g40, -g1000, -ginf, -g3 -f5), on two-component
# samples of 48^2 to 128^2 smoothed into a thin bent curve (-g40, -g1000),
# the spectral filter at sizes 31 and 101 on the 512 x 512 sample, and a
# 32 x 32 sample of 1000 channels with four components (refused for memory
# before the band search held its candidates in batches).
# Usage: scripts/bench/bench_hard_cases.sh TOLVARAN [REFERENCE_TOLVARAN] [work-folder]
# With a reference, each case runs on both (cut off after LIMIT seconds,
# default 120) and the files and messages are compared where both finished.
# Prints one line per case: seconds of wall time, and "same" or "differs".
set -euo pipefail
if (($# < 1)); then
  echo "usage: $0 TOLVARAN [REFERENCE_TOLVARAN] [work-folder]" >&2
  exit 2
fi
new=$(realpath "$1")
ref=${2:+$(realpath "$2")}
work=${3:-$(mktemp -d)}
limit=${LIMIT:-120}
tool=${SAMPLE_TOOL:-$(dirname "$0")/../../build/tools/make_sample_cube}
mkdir -p "$work"

mkdir -p "$work/S" "$work/s64"
[[ -f "$work/S/cube.raw" ]] || "$tool" "$work/S" >/dev/null
[[ -f "$work/s64/cube.raw" ]] || "$tool" -x 64 -y 64 "$work/s64" >/dev/null
for side in 48 64 96 128; do
  mkdir -p "$work/two$side"
  [[ -f "$work/two$side/cube.raw" ]] || "$tool" -x "$side" -y "$side" -n 2 "$work/two$side" >/dev/null
done
mkdir -p "$work/c1000"
[[ -f "$work/c1000/cube.raw" ]] || "$tool" -x 32 -y 32 -c 1000 -n 4 "$work/c1000" >/dev/null
# One spectrum everywhere, or two in 2 x 2 blocks: 32 channels, 16 bits.
/usr/bin/python3 - "$work" <<'EOF'
import math, os, struct, sys
work = sys.argv[1]
def bell(centre):
    return struct.pack('<32H', *(int(100 + 2000 * math.exp(-(c - centre) ** 2 / 30.0)) for c in range(32)))
one, other = bell(12.0), bell(20.0)
for name, side, two in (('one64', 64, False), ('one512', 512, False), ('blocks64', 64, True)):
    path = os.path.join(work, name + '.raw')
    if os.path.exists(path):
        continue
    with open(path, 'wb') as f:
        for y in range(side):
            f.write(b''.join(other if two and (x // 2 + y // 2) % 2 else one for x in range(side)))
EOF

run() { # exe folder label side cube options...; prints "wall cpu" seconds
  local exe=$1 dir=$2 label=$3 side=$4 cube=$5
  shift 5
  mkdir -p "$dir"
  local status times
  # The cores are often shared: processor time (user + system, all threads)
  # says more than wall time then.
  times=$( { TIMEFORMAT='%R %U %S'; time (cd "$dir" && { timeout "$limit" "$exe" "-x$side" "-y$side" "$@" \
    -s "$label.spectra" "$cube" "$label.out" >"$label.txt"; echo $? >"$label.status"; }); } 2>&1)
  status=$(cat "$dir/$label.status")
  echo "status $status" >>"$dir/$label.txt"
  if ((status == 124)); then
    echo "over $limit s"
  else
    echo "$times" | awk '{ printf "%.2f s (cpu %.2f s)", $1, $2 + $3 }'
  fi
}

case_() { # label side cube options...
  local label=$1 side=$2 cube=$3
  shift 3
  local line t
  t=$(run "$new" "$work/new" "$label" "$side" "$cube" "$@")
  line=$(printf '%-18s %-22s new %-22s' "$label" "$*" "$t")
  if [[ -n "$ref" ]]; then
    local r verdict=same suffix
    r=$(run "$ref" "$work/ref" "$label" "$side" "$cube" "$@")
    if [[ $r == over* ]]; then
      verdict="reference cut off"
    else
      for suffix in out spectra txt; do
        cmp -s "$work/ref/$label.$suffix" "$work/new/$label.$suffix" || verdict=differs
      done
    fi
    line+=$(printf '  reference %-22s %s' "$r" "$verdict")
  fi
  echo "$line"
}

case_ one-spectrum-64 64 "$work/one64.raw" -n4 -u2
case_ one-spectrum-512 512 "$work/one512.raw" -n4 -u2
case_ blocks-64 64 "$work/blocks64.raw" -n4 -u2
case_ sample64-g40 64 "$work/s64/cube.raw" -n4 -u2 -g40
case_ sample64-g1000 64 "$work/s64/cube.raw" -n4 -u2 -g1000
case_ sample64-ginf 64 "$work/s64/cube.raw" -n4 -u2 -ginf
case_ sample64-g3-f5 64 "$work/s64/cube.raw" -n4 -u2 -g3 -f5
for side in 48 64 96 128; do
  for g in 40 1000; do
    case_ "two$side-g$g" "$side" "$work/two$side/cube.raw" -n4 -u2 "-g$g"
  done
done
case_ channels1000 32 "$work/c1000/cube.raw" -c1000 -n4 -u2
case_ sample512-f31 512 "$work/S/cube.raw" -n3 -u2 -f31
case_ sample512-f101 512 "$work/S/cube.raw" -n3 -u2 -f101
