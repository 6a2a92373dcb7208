#!/usr/bin/env bash
# Whole-run benchmark: builds in release mode (build-bench/), generates the
# 512 x 512 x 32 samples with 2, 3 and 4 components, times the I/O floor and
# every whole Tolvaran run (methods 0 ... 3 and the default, spectra only) as
# medians of several runs on all cores and on one (taskset -c 0), the scaling in pixels and channels, the per-stage
# Google Benchmark programs and the Python peers (per-pixel scipy nnls,
# scikit-learn NMF, numpy lstsq) on the same K = 4 cube, all in this one run.
# Prints the tables and adds them to docs/benchmark.md as its newest run,
# above the earlier ones.
# Usage: scripts/bench/bench.sh   (REPS=5 repetitions; WORK=/tmp/unmix-bench;
#        SCALING=0 skips the 256^2 ... 2048^2 and 16/64/256-channel runs; LIMIT=60
#        seconds cuts off each scaling run, SCALE_REPS=3 runs each)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
reps=${REPS:-5}
work=${WORK:-/tmp/unmix-bench}
build=$root/build-bench
report=$root/docs/benchmark.md
mkdir -p "$work"

echo "== building in release mode ($build)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DUNMIX_BUILD_HOST=OFF \
  -DUNMIX_BUILD_BENCH=ON >/dev/null
benches=$(cd bench && ls *_bench.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
ninja -C "$build" Tolvaran io_floor make_sample_cube $benches >/dev/null
tolvaran=$build/src/unmix/Tolvaran
floor=$build/tools/io_floor
make_cube=$build/tools/make_sample_cube

# The peers need Debian's numpy, scipy and scikit-learn; installed when we may.
peers=1
# Debian's interpreter, whatever python3 comes first on the PATH.
python=/usr/bin/python3
if ! "$python" -c 'import numpy, scipy, sklearn' 2>/dev/null; then
  if [[ $(id -u) == 0 ]]; then
    echo "== installing python3-numpy python3-scipy python3-sklearn"
    apt-get install -y -q python3-numpy python3-scipy python3-sklearn >/dev/null 2>&1 ||
      { apt-get update -q >/dev/null 2>&1 && apt-get install -y -q python3-numpy python3-scipy python3-sklearn >/dev/null 2>&1; } ||
      true
  fi
  "$python" -c 'import numpy, scipy, sklearn' 2>/dev/null || peers=0
fi

# Median wall time in seconds of `reps` runs of a command (output discarded;
# Tolvaran's exit status is a result code, not a failure here).
median() {
  local n=$1 i start end
  shift
  local times=()
  for ((i = 0; i < n; ++i)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    times+=($((end - start)))
  done
  printf '%s\n' "${times[@]}" | sort -n |
    awk '{ t[NR] = $1 } END { m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; printf "%.3f", m / 1e9 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^>/ || b ~ /^>/) print "n/a"; else printf "%.2f", a / b }'; }

# Median of `n` runs, each cut off after $limit seconds (">limit" then): the
# large scaling runs must not push the whole benchmark past its time.
limit=${LIMIT:-60}
scale_reps=${SCALE_REPS:-3}
limited() {
  local n=$1 start end status
  shift
  start=$(date +%s%N)
  timeout "$limit" "$@" >/dev/null 2>&1 && status=0 || status=$?
  end=$(date +%s%N)
  if [[ $status == 124 ]]; then echo ">$limit"; return; fi
  if [[ $n == 1 ]]; then awk -v t=$((end - start)) 'BEGIN { printf "%.3f", t / 1e9 }'; return; fi
  median "$n" "$@"
}

sample() {  # sample <dir> <width> <channels> <components>
  [[ -f $1/cube.raw ]] || { mkdir -p "$1" && "$make_cube" -x "$2" -y "$2" -c "$3" -n "$4" "$1" >/dev/null; }
}

# Both programs use every processor they may run on; `taskset -c 0` gives
# the single-threaded figures (floor included, as its reader is threaded too).
one=(taskset -c 0)
command -v taskset >/dev/null || one=()
declare -A seconds
echo "== whole runs on 512 x 512 x 32, median of $reps (all cores, then one core)"
for k in 2 3 4; do
  dir=$work/s512c32k$k
  sample "$dir" 512 32 "$k"
  seconds[floor,$k]=$(median "$reps" "$floor" -n "$k" "$dir/cube.raw" "$work/out.raw")
  seconds[floor1,$k]=$(median "$reps" "${one[@]}" "$floor" -n "$k" "$dir/cube.raw" "$work/out.raw")
  for u in 6 0 1 2 3; do
    seconds[$u,$k]=$(median "$reps" "$tolvaran" -n "$k" -u "$u" "$dir/cube.raw" "$work/out.raw")
    seconds[1$u,$k]=$(median "$reps" "${one[@]}" "$tolvaran" -n "$k" -u "$u" "$dir/cube.raw" "$work/out.raw")
  done
  echo "K=$k floor ${seconds[floor,$k]} s  u6 ${seconds[6,$k]}  u0 ${seconds[0,$k]}  u1 ${seconds[1,$k]}  u2 ${seconds[2,$k]}  u3 ${seconds[3,$k]}"
  echo "    one core: floor ${seconds[floor1,$k]} s  u6 ${seconds[16,$k]}  u0 ${seconds[10,$k]}  u1 ${seconds[11,$k]}  u2 ${seconds[12,$k]}  u3 ${seconds[13,$k]}"
done

scaling=""
if [[ ${SCALING:-1} != 0 ]]; then
  echo "== scaling (default method, median of $scale_reps, a run past $limit s cuts the figure off)"
  for k in 2 3 4; do
    row="| $k | ${seconds[6,$k]}"
    for side in 256 1024 2048; do
      dir=$work/s${side}c32k$k
      sample "$dir" "$side" 32 "$k"
      seconds[s$side,$k]=$(limited "$scale_reps" "$tolvaran" -n "$k" -x "$side" -y "$side" "$dir/cube.raw" "$work/out.raw")
      row+=" | ${seconds[s$side,$k]}"
      [[ $side == 2048 ]] && rm -f "$dir/cube.raw" "$dir/truth_abundances.raw"
    done
    row+=" | $(ratio "${seconds[s2048,$k]}" "${seconds[6,$k]}") |"
    for c in 16 64 256; do
      dir=$work/s512c${c}k$k
      sample "$dir" 512 "$c" "$k"
      row+=" $(limited "$scale_reps" "$tolvaran" -n "$k" -c "$c" "$dir/cube.raw" "$work/out.raw") |"
    done
    scaling+="$row"$'\n'
    echo "$row"
  done
fi

peer_lines=""
if [[ $peers == 1 ]]; then
  echo "== peers on the 512 x 512 x 32 cube with 4 components"
  dir=$work/s512c32k4
  "$tolvaran" -n 4 -s "$dir/spectra.raw" "$dir/cube.raw" "$work/out.raw" >/dev/null
  peer_lines=$("$python" scripts/bench/bench_peers.py "$dir/cube.raw" "$dir/spectra.raw" 512 512 32 4)
  echo "$peer_lines"
fi
peer() { awk -v name="$1" '$1 == name { print $2 }' <<<"$peer_lines"; }

echo "== per-stage benchmarks"
stages=""
for b in $benches; do
  stages+=$("$build/bench/$b" --benchmark_min_time=0.2 2>/dev/null | grep '^BM_' || true)$'\n'
done
echo "$stages"

cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
run=$work/run.md
{
  echo "## $(date -u '+%Y-%m-%d %H:%M UTC'): $cpu, $(nproc) cores"
  echo
  echo "Measured by \`scripts/bench/bench.sh\` (shared with other work, so single figures wander; medians of $reps runs)."
  echo
  echo "### Whole runs on the 512 x 512 x 32 sample"
  echo
  echo "Seconds of wall time, and in brackets the ratio to the I/O floor (\`io_floor\`: read the cube"
  echo "into double planes, write a zero abundance file of K planes). \`-u 6\`, the default, writes spectra only."
  echo
  echo "| K | cores | floor | -u 6 (default) | -u 0 real-time | -u 1 least squares | -u 2 non-negative | -u 3 weighted |"
  echo "|---|---|---|---|---|---|---|---|"
  for k in 2 3 4; do
    line="| $k | all $(nproc) | ${seconds[floor,$k]}"
    for u in 6 0 1 2 3; do line+=" | ${seconds[$u,$k]} ($(ratio "${seconds[$u,$k]}" "${seconds[floor,$k]}")x)"; done
    echo "$line |"
    line="| $k | one | ${seconds[floor1,$k]}"
    for u in 6 0 1 2 3; do line+=" | ${seconds[1$u,$k]} ($(ratio "${seconds[1$u,$k]}" "${seconds[floor1,$k]}")x)"; done
    echo "$line |"
  done
  echo
  if [[ -n $scaling ]]; then
    echo "### Scaling (default method)"
    echo
    echo "| K | 512^2 x 32 | 256^2 x 32 | 1024^2 x 32 | 2048^2 x 32 | 2048^2 / 512^2 | 512^2 x 16 | 512^2 x 64 | 512^2 x 256 |"
    echo "|---|---|---|---|---|---|---|---|---|"
    echo -n "$scaling"
    echo
  fi
  echo "### Peers on the same K = 4 cube"
  echo
  if [[ $peers == 1 ]]; then
    # The peers time their computation only (the cube is already in memory):
    # beside our whole run, the method's own per-stage figure on one worker
    # (the same 512 x 512 x 32 sample, from the Google Benchmark run above).
    stage() { awk -v name="$1" '$1 == name { v = $2; u = $3; if (u == "us") v /= 1000; if (u == "s") v *= 1000; printf "%.4f", v / 1000 }' <<<"$stages"; }
    lstsq_stage=$(stage BM_LeastSquares/K:4/workers:1/real_time)
    nnls_stage=$(stage BM_NonNegative/K:4/workers:1/real_time)
    echo "| peer | seconds | our run | whole run s | the peer takes | our stage alone, one worker, s | the peer takes |"
    echo "|---|---|---|---|---|---|---|"
    echo "| numpy.linalg.lstsq, all pixels at once | $(peer numpy.linalg.lstsq) | -u 1 | ${seconds[1,4]} | $(ratio "$(peer numpy.linalg.lstsq)" "${seconds[1,4]}")x | ${lstsq_stage:-n/a} | $(ratio "$(peer numpy.linalg.lstsq)" "${lstsq_stage:->0}")x |"
    echo "| scipy.optimize.nnls, pixel by pixel | $(peer scipy.optimize.nnls) | -u 2 | ${seconds[2,4]} | $(ratio "$(peer scipy.optimize.nnls)" "${seconds[2,4]}")x | ${nnls_stage:-n/a} | $(ratio "$(peer scipy.optimize.nnls)" "${nnls_stage:->0}")x |"
    echo "| sklearn NMF (4 components, 200 iterations) | $(peer sklearn.NMF) | -u 6 (search, reading and writing) | ${seconds[6,4]} | $(ratio "$(peer sklearn.NMF)" "${seconds[6,4]}")x | | |"
  else
    echo "Skipped: python3-numpy, python3-scipy and python3-sklearn are not installed (run as root to install)."
  fi
  echo
  echo "### Per-stage figures (Google Benchmark)"
  echo
  echo '```'
  echo -n "$stages"
  echo '```'
} >"$run"
# The record keeps every run: the new one goes right under the marker line,
# above the older runs and the notes written by hand.
marker='<!-- scripts/bench/bench.sh adds each new run below this line, newest first -->'
if [[ -f $report ]] && grep -qxF -- "$marker" "$report"; then
  {
    awk -v m="$marker" '{ print } $0 == m { exit }' "$report"
    echo
    cat "$run"
    awk -v m="$marker" 'seen { print } $0 == m { seen = 1 }' "$report"
  } >"$report.new"
else
  { echo "# Benchmark"; echo; echo "$marker"; echo; cat "$run"; } >"$report.new"
fi
mv "$report.new" "$report"
echo "== added to $report"
cat "$run"
