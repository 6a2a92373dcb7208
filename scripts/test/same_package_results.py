#!/usr/bin/python3
"""Compares two builds of the Python package call by call, byte for byte.

    scripts/test/same_package_results.py MAKE_SAMPLE_CUBE OLD_PYTHON NEW_PYTHON

Each Python (a virtual environment's, with its own tolvaran) runs the same
table of calls on the same cubes (samples of make_sample_cube and small
random cubes whose shapes leave remainders: 7, 9 and 13 channels, odd
sizes, dark rows, a saturated pixel): tolvaran.solve with every method and
both names, spectra at three scales, with and without the offset, with the
filters and another grey scale, K from 2 to 5; solve(full=True); unmix and
find_spectra for K 2 to 4, every method, with and without the spectral
filter. Every result is hashed (dtype, shape and bytes; messages and
refusals as text) and the two lists compared line by line. Exit status 0
when they are the same, 1 with the lines that differ.
"""
import hashlib
import os
import subprocess
import sys
import tempfile

SAMPLES = [(64, 48, 16, 2), (97, 33, 32, 3), (128, 128, 32, 4), (256, 256, 128, 4)]


def table(folder):
    import numpy as np
    import tolvaran

    def digest(x):
        if x is None:
            return "None"
        if isinstance(x, np.ndarray):
            x = np.ascontiguousarray(x)
            return hashlib.sha256(x.dtype.str.encode() + str(x.shape).encode() + x.tobytes()).hexdigest()[:16]
        return hashlib.sha256(repr(x).encode()).hexdigest()[:16]

    cubes = {}
    for w, h, c, k in SAMPLES:
        name = f"x{w}y{h}c{c}n{k}"
        cube = np.fromfile(os.path.join(folder, name, "cube.raw"), dtype="<u2").reshape(h, w, c)
        truth = np.fromfile(os.path.join(folder, name, "truth_spectra.raw"), dtype="<f8").reshape(c, k)
        cubes[name] = (cube, truth)
    rng = np.random.default_rng(5)
    for channels, (h, w) in ((7, (29, 13)), (13, (31, 17)), (9, (3, 1027))):
        base = rng.gamma(0.6, 1.0, (channels, 5))
        amounts = rng.gamma(0.5, 800, (h, w, 5))
        amounts[: max(1, h // 4)] = 0
        cube = rng.poisson(amounts @ base.T + 3).astype(np.uint16)
        cube[0, 0] = 65535
        cubes[f"random{channels}"] = (cube, base)

    rows = []
    for name, (cube, truth) in cubes.items():
        k = truth.shape[1]
        for method in (0, 1, 2, 3, "lsq", "nnls"):
            for scale in (1.0, 2.0, 0.37):
                for extra in ({}, {"offset": None}, {"gaussian": 1.5}, {"spectral_filter": 5}, {"max_grey": 65535}):
                    for kk in sorted({2, min(k, cube.shape[2] - 1), k}):
                        try:
                            result = digest(tolvaran.solve(cube, truth[:, :kk] * scale, method=method, axes="YXC",
                                                           **extra))
                        except Exception as error:  # a refusal is a result too
                            result = f"raised {type(error).__name__}: {str(error)[:80]}"
                        rows.append(f"{name} solve {method} {scale} {extra} {kk} {result}")
        full = tolvaran.solve(cube, truth, method="nnls", full=True, axes="YXC")
        rows.append(f"{name} full {digest(full.abundances)} {digest(full.residual)} "
                    f"{digest(full.residual_summary)} {digest(full.messages)}")
        if cube.shape[2] >= 8 and cube.shape[0] * cube.shape[1] <= 128 * 128:
            for kk in (2, 3, 4):
                for method in (0, 1, 2, 3):
                    for extra in ({}, {"spectral_filter": 5}):
                        try:
                            run = tolvaran.unmix(cube, components=kk, method=method, axes="YXC", **extra)
                            found = tolvaran.find_spectra(cube, components=kk, axes="YXC", **extra)
                        except Exception as error:
                            rows.append(f"{name} unmix {kk} {method} {extra} raised {type(error).__name__}: "
                                        f"{str(error)[:80]}")
                            continue
                        rows.append(f"{name} unmix {kk} {method} {extra} {run.status} {digest(run.spectra)} "
                                    f"{digest(run.abundances)} {digest(run.messages)}")
                        rows.append(f"{name} find {kk} {extra} {found.status} {digest(found.spectra)} "
                                    f"{digest(found.messages)}")
    print("\n".join(rows))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--table":
        table(sys.argv[2])
        return 0
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    maker, old, new = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    with tempfile.TemporaryDirectory(prefix="tolvaran-same-") as folder:
        for w, h, c, k in SAMPLES:
            subprocess.run([maker, "-x", str(w), "-y", str(h), "-c", str(c), "-n", str(k),
                            os.path.join(folder, f"x{w}y{h}c{c}n{k}")], check=True, stdout=subprocess.DEVNULL)
        lists = []
        for python in (old, new):
            # From the folder, so that neither Python imports a tolvaran from the checkout.
            done = subprocess.run([os.path.abspath(python), os.path.abspath(__file__), "--table", folder],
                                  cwd=folder, capture_output=True, text=True)
            if done.returncode != 0:
                print(f"{python} failed:\n{done.stderr}")
                return 2
            lists.append(done.stdout.splitlines())
    differing = [(a, b) for a, b in zip(*lists) if a != b]
    if len(lists[0]) != len(lists[1]):
        differing.append((f"{len(lists[0])} calls", f"{len(lists[1])} calls"))
    for a, b in differing:
        print(f"old: {a}\nnew: {b}")
    print(f"{len(lists[0])} calls, {len(differing)} differences")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
