#!/usr/bin/python3
"""Peer figures for the benchmark: the same cube through scipy, scikit-learn
and numpy. Prints one line per peer: name, seconds.

Usage: bench_peers.py <cube.raw> <spectra.raw> <width> <height> <channels> <components>
The spectra file holds `channels` rows of `components` doubles (as Tolvaran -s
writes it).
"""
import sys
import time
import warnings

import numpy as np


def main():
    cube_name, spectra_name = sys.argv[1], sys.argv[2]
    width, height, channels, k = (int(v) for v in sys.argv[3:7])
    cube = np.fromfile(cube_name, dtype="<u2", count=width * height * channels)
    y = cube.reshape(width * height, channels).astype(np.float64)
    a = np.fromfile(spectra_name, dtype="<f8").reshape(channels, k)

    start = time.perf_counter()
    np.linalg.lstsq(a, y.T, rcond=None)
    print(f"numpy.linalg.lstsq {time.perf_counter() - start:.3f}")

    from scipy.optimize import nnls
    start = time.perf_counter()
    for row in y:
        nnls(a, row)
    print(f"scipy.optimize.nnls {time.perf_counter() - start:.3f}")

    from sklearn.decomposition import NMF
    warnings.simplefilter("ignore")
    start = time.perf_counter()
    NMF(n_components=k, init="nndsvda", max_iter=200, random_state=0).fit_transform(y)
    print(f"sklearn.NMF {time.perf_counter() - start:.3f}")


if __name__ == "__main__":
    main()
