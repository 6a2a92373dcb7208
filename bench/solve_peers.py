"""tolvaran.solve against the non-negative least squares a user could write.

    .venv/bin/python bench/solve_peers.py [BUILD_DIR]               (every allowed processor)
    taskset -c 0 .venv/bin/python bench/solve_peers.py [BUILD_DIR]  (one)

On the 512 x 512 x 32 sample with its 4 known spectra: tolvaran.solve with the
non-negative method, as called by default (the detector's offset estimated
from the cube's darkest pixels first) and on the cube as it is
(offset=None, max_grey given: the problem the peers solve); an exact batch
NNLS in numpy by support enumeration (the least-squares solution on every
subset of the spectra for all pixels at once, the feasible one of least
residual kept per pixel, which is the NNLS optimum when the spectra are
independent); and scipy.optimize.nnls pixel by pixel on a subset, scaled to
the whole image. The threads are what the process's processor set allows;
the BLAS behind numpy is named. The calls run in turn (ours, the batch,
ours as is, ...), REPS (7) times; each ratio is the median of the ratios of
one turn, the seconds are medians.
"""
import itertools
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import tolvaran

REPS = int(os.environ.get("REPS", "7"))
SCIPY_PIXELS = int(os.environ.get("SCIPY_PIXELS", "4000"))


def seconds(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def batch_nnls(spectra, pixels):
    """Exact NNLS of every pixel (rows of `pixels`) by enumerating supports."""
    k = spectra.shape[1]
    gram = spectra.T @ spectra
    rhs = pixels @ spectra  # pixels x k: A^T b per pixel
    best = np.zeros((len(pixels), k))
    best_residual = np.zeros(len(pixels))  # x = 0: residual |b|^2 - 0, kept relative
    for size in range(1, k + 1):
        for support in itertools.combinations(range(k), size):
            s = list(support)
            x = np.linalg.solve(gram[np.ix_(s, s)], rhs[:, s].T).T  # pixels x |S|
            # |Ax - b|^2 - |b|^2 = x'Gx - 2 x'A'b, the same for every support
            residual = np.einsum("pi,ij,pj->p", x, gram[np.ix_(s, s)], x) - 2.0 * np.einsum("pi,pi->p", x, rhs[:, s])
            better = np.all(x >= 0.0, axis=1) & (residual < best_residual)
            best[better] = 0.0
            best[np.ix_(better, s)] = x[better]
            best_residual[better] = residual[better]
    return best


def blas_name():
    try:
        return os.path.realpath("/etc/alternatives/libblas.so.3-x86_64-linux-gnu")
    except OSError:
        return "unknown"


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    threads = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory(prefix="tolvaran-solve-") as folder:
        folder = Path(folder)
        subprocess.run([build / "tools" / "make_sample_cube", "-n", "4", folder], check=True,
                       stdout=subprocess.DEVNULL)
        cube = np.fromfile(folder / "cube.raw", dtype="<u2").reshape(512, 512, 32)
        truth = np.fromfile(folder / "truth_spectra.raw", dtype="<f8").reshape(32, 4)
        pixels = cube.reshape(-1, 32).astype(np.float64)

        calls = {
            "default": lambda: tolvaran.solve(cube, truth, method="nnls"),
            "as is": lambda: tolvaran.solve(cube, truth, method="nnls", offset=None, max_grey=4096),
            "batch": lambda: batch_nnls(truth, cube.reshape(-1, 32).astype(np.float64)),
        }
        for work in calls.values():
            work()  # first calls: the library's blocks and numpy's buffers
        turns = [{name: seconds(work) for name, work in calls.items()} for _ in range(REPS)]
        median = {name: statistics.median(t[name] for t in turns) for name in calls}
        ratio = {name: statistics.median(t["batch"] / t[name] for t in turns) for name in ("default", "as is")}
        from scipy.optimize import nnls

        chosen = np.random.default_rng(1).choice(len(pixels), SCIPY_PIXELS, replace=False)
        start = time.perf_counter()
        for p in chosen:
            nnls(truth, pixels[p])
        scipy_whole = (time.perf_counter() - start) * len(pixels) / SCIPY_PIXELS

        # The batch NNLS is the exact optimum: it agrees with scipy's.
        worst = 0.0
        mine = batch_nnls(truth, pixels[chosen])
        for row, p in enumerate(chosen):
            worst = max(worst, float(np.max(np.abs(mine[row] - nnls(truth, pixels[p])[0]))))

    print(f"solve, 512 x 512 x 32, 4 known spectra, {threads} thread(s) allowed, numpy's BLAS {blas_name()}")
    print(f"  tolvaran.solve(method='nnls')                       {median['default']:8.4f} s   "
          f"batch / ours {ratio['default']:6.1f} x   scipy / ours {scipy_whole / median['default']:6.1f} x")
    print(f"  tolvaran.solve(..., offset=None, max_grey=4096)     {median['as is']:8.4f} s   "
          f"batch / ours {ratio['as is']:6.1f} x   scipy / ours {scipy_whole / median['as is']:6.1f} x")
    print(f"  numpy batch NNLS by support enumeration             {median['batch']:8.4f} s"
          f"   (largest difference to scipy {worst:.2e})")
    print(f"  scipy.optimize.nnls per pixel                       {scipy_whole:8.4f} s   (from {SCIPY_PIXELS} pixels)")


if __name__ == "__main__":
    main()
