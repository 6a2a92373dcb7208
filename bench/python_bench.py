"""Figures for the Python package (run with the environment tolvaran is installed in).

    .venv/bin/python bench/python_bench.py [BUILD_DIR]   (default build; REPS=5)

On the 512 x 512 x 32 sample with 4 components:
  1. tolvaran.unmix(method 2) against the whole Tolvaran run (same options),
  2. tolvaran.solve with the 4 known spectra against scipy.optimize.nnls per
     pixel (on a subset of pixels, scaled to the whole image),
  3. the peak memory of unmix against the cube's own size (in a fresh process).
Every time is the median of REPS runs; the machine's cores are used as usual.
"""

import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import tolvaran

REPS = int(os.environ.get("REPS", "5"))
SCIPY_PIXELS = int(os.environ.get("SCIPY_PIXELS", "4000"))


def median_seconds(work, reps=REPS):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


MEMORY_PROBE = """
import re, sys, numpy as np, tolvaran
def kib(key):
    return int(re.search(key + r":\\s+(\\d+)", open("/proc/self/status").read()).group(1))
cube = np.fromfile(sys.argv[1], dtype="<u2").reshape(512, 512, 32)
cube.sum()  # every page of the cube is in memory before the baseline
before = kib("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from here
result = tolvaran.unmix(cube, components=4, method=2)
print(before, kib("VmHWM"))
"""


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    program = build / "src" / "unmix" / "Tolvaran"
    with tempfile.TemporaryDirectory(prefix="tolvaran-pybench-") as folder:
        folder = Path(folder)
        subprocess.run([build / "tools" / "make_sample_cube", "-n", "4", folder], check=True,
                       stdout=subprocess.DEVNULL)
        raw = folder / "cube.raw"
        cube = np.fromfile(raw, dtype="<u2").reshape(512, 512, 32)
        truth = np.fromfile(folder / "truth_spectra.raw", dtype="<f8").reshape(32, 4)

        def program_run():
            subprocess.run([program, "-n4", "-u2", "-s", "s.raw", raw, "o.raw"], cwd=folder, check=True,
                           stdout=subprocess.DEVNULL)

        def call_from_file():
            tolvaran.unmix(np.fromfile(raw, dtype="<u2").reshape(512, 512, 32), components=4, method=2)

        program_run()  # the file in the page cache for both
        # Taken in turns, so that a change in the machine's load falls on all three alike.
        times = {"whole": [], "memory": [], "read": []}
        for _ in range(REPS):
            times["whole"].append(median_seconds(program_run, 1))
            times["memory"].append(median_seconds(lambda: tolvaran.unmix(cube, components=4, method=2), 1))
            times["read"].append(median_seconds(call_from_file, 1))
        whole, in_memory, with_read = (statistics.median(times[key]) for key in ("whole", "memory", "read"))
        print(f"unmix, 512 x 512 x 32, K = 4, method 2 (median of {REPS})")
        print(f"  Tolvaran, whole run (process, read, write)  {whole:8.3f} s")
        print(f"  tolvaran.unmix, cube in memory              {in_memory:8.3f} s   {whole / in_memory:5.2f} x")
        print(f"  tolvaran.unmix, reading the file first      {with_read:8.3f} s   {whole / with_read:5.2f} x")

        solve = median_seconds(lambda: tolvaran.solve(cube, truth, method="nnls"))
        # The same call with no method: reading the cube into the engine and the result out.
        overhead = median_seconds(lambda: tolvaran.solve(cube, truth, method=7))
        from scipy.optimize import nnls

        pixels = cube.reshape(-1, 32).astype(np.float64)
        chosen = np.random.default_rng(1).choice(len(pixels), SCIPY_PIXELS, replace=False)
        start = time.perf_counter()
        for p in chosen:
            nnls(truth, pixels[p])
        scipy_whole = (time.perf_counter() - start) * len(pixels) / SCIPY_PIXELS
        print(f"solve with 4 known spectra, 262144 pixels (median of {REPS})")
        print(f"  tolvaran.solve(method='nnls')               {solve:8.3f} s")
        print(f"    of which reading the cube in, result out  {overhead:8.3f} s")
        print(f"  scipy.optimize.nnls per pixel (from {SCIPY_PIXELS} px) {scipy_whole:8.3f} s   "
              f"{scipy_whole / solve:5.0f} x slower")

        probe = subprocess.run([sys.executable, "-c", MEMORY_PROBE, raw], check=True, capture_output=True, text=True)
        before, after = (int(v) * 1024 for v in probe.stdout.split())
        mib = 1 << 20
        print("peak memory of unmix (resident set, fresh process; peak counted from just before the call)")
        print(f"  the cube itself                              {cube.nbytes / mib:8.1f} MiB")
        print(f"  process before the call (Python, numpy, cube) {before / mib:7.1f} MiB")
        print(f"  process peak during the call                 {after / mib:8.1f} MiB")
        print(f"  the call's own peak                          {(after - before) / mib:8.1f} MiB   "
              f"{(after - before) / cube.nbytes:5.2f} x the cube")


if __name__ == "__main__":
    main()
