"""Two classic endmember searches as peers, in numpy: VCA (Nascimento and
Bioucas-Dias, 2005) and N-FINDR (Winter, 1999). Both pick K pixels of the
cube as the spectra."""

import numpy as np


def candidates(pixels, share=0.5):
    """The brightest half of the pixels, each scaled to a sum of 1.

    Fluorescence mixes are a cone (any brightness), not a simplex: scaled to
    one sum they become a simplex, and dark pixels, whose direction is mostly
    noise, would otherwise win as extreme points. A rank instead of a grey
    level keeps the choice independent of the cube's brightness.
    """
    sums = pixels.sum(axis=1)
    keep = np.argsort(sums)[len(sums) - max(1, int(len(sums) * share)) :]
    keep = keep[sums[keep] > 0]
    return keep, pixels[keep] / sums[keep, None]


def _subspace(points, k):
    """The points projected on their first K-1 principal axes (noise reduction)."""
    centred = points - points.mean(axis=0)
    _, _, axes = np.linalg.svd(centred, full_matrices=False)
    return centred @ axes[: k - 1].T


def vca(pixels, k, seed=0):
    """Indices (into pixels) of K extreme pixels found by VCA."""
    rng = np.random.default_rng(seed)
    keep, points = candidates(pixels)
    # Affine view of the simplex: K-1 coordinates plus a constant one.
    reduced = _subspace(points, k)
    lifted = np.hstack([reduced, np.full((len(reduced), 1), np.abs(reduced).max())])
    chosen = np.zeros((k, k))
    chosen[-1, 0] = 1.0
    picks = []
    for i in range(k):
        # A random direction orthogonal to the span of the vertices so far.
        w = rng.standard_normal(k)
        f = w - chosen @ (np.linalg.pinv(chosen) @ w)
        f /= np.linalg.norm(f)
        index = int(np.argmax(np.abs(lifted @ f)))
        chosen[:, i] = lifted[index]
        picks.append(index)
    return keep[picks]


def nfindr(pixels, k, start=None, sweeps=10):
    """Indices of K pixels spanning the simplex of largest volume (N-FINDR),
    started from VCA's choice."""
    keep, points = candidates(pixels)
    reduced = _subspace(points, k)
    lifted = np.hstack([np.ones((len(reduced), 1)), reduced]).T  # k x n
    if start is None:
        start = vca(pixels, k)
    position = {index: p for p, index in enumerate(keep)}
    picks = [position[index] for index in start]
    for _ in range(sweeps):
        changed = False
        for i in range(k):
            m = lifted[:, picks]
            # The determinant is linear in column i: its cofactors give the
            # volume with every pixel in that place at once.
            try:
                cofactors = np.linalg.det(m) * np.linalg.inv(m)[i]
            except np.linalg.LinAlgError:
                cofactors = _cofactors(m, i)
            volumes = np.abs(cofactors @ lifted)
            best = int(np.argmax(volumes))
            if volumes[best] > volumes[picks[i]] * (1 + 1e-12):
                picks[i] = best
                changed = True
        if not changed:
            break
    return keep[picks]


def _cofactors(m, i):
    k = m.shape[0]
    result = np.empty(k)
    for r in range(k):
        minor = np.delete(np.delete(m, r, axis=0), i, axis=1)
        result[r] = (-1) ** (r + i) * np.linalg.det(minor)
    return result
