"""Peer methods of blind unmixing, in numpy where Debian ships none.

Pixel pickers: VCA (Nascimento and Bioucas-Dias, 2005) and N-FINDR (Winter,
1999). Minimum-volume simplex: SISAL's objective (Bioucas-Dias, 2009),
-log|det Q| plus a hinge on negative abundances, minimised by projected
gradient with backtracking in place of its ADMM. NMF: scikit-learn's, with
the Frobenius loss (coordinate descent) and the Poisson (Kullback-Leibler)
loss (multiplicative updates). Minimum-volume NMF: the fit plus a log-det
volume term (Leplat, Gillis and Ang, 2019), abundances on the unit simplex.

Every method gets the cube as pixels x channels (float64) and returns
channels x K spectra (plus abundances where it makes them).
"""

import warnings

import numpy as np


def candidates(pixels, share=0.5):
    """The brightest half of the pixels, each scaled to a sum of 1.

    Fluorescence mixes are a cone (any brightness), not a simplex: scaled to
    one sum they become a simplex, and dark pixels, whose direction is mostly
    noise, would otherwise win as extreme points.
    """
    sums = pixels.sum(axis=1)
    keep = np.argsort(sums)[len(sums) - max(1, int(len(sums) * share)) :]
    keep = keep[sums[keep] > 0]
    return keep, pixels[keep] / sums[keep, None]


def _subspace(points, k):
    """Mean, axes (k-1 x channels) and the points on their first k-1 principal axes."""
    mean = points.mean(axis=0)
    centred = points - mean
    _, _, axes = np.linalg.svd(centred, full_matrices=False)
    return mean, axes[: k - 1], centred @ axes[: k - 1].T


def vca(pixels, k, seed=0):
    """Indices (into pixels) of K extreme pixels found by VCA."""
    rng = np.random.default_rng(seed)
    keep, points = candidates(pixels)
    _, _, reduced = _subspace(points, k)
    lifted = np.hstack([reduced, np.full((len(reduced), 1), np.abs(reduced).max())])
    chosen = np.zeros((k, k))
    chosen[-1, 0] = 1.0
    picks = []
    for i in range(k):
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
    _, _, reduced = _subspace(points, k)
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


def sisal(pixels, k, tau=1.0, iterations=200):
    """Minimum-volume simplex around the sum-scaled pixels (SISAL's objective).

    In the K-1 principal axes plus a constant coordinate every point y has
    abundances Q y; the search minimises -log|det Q| + tau * mean hinge(-Q y)
    (SISAL's tau 1: noisy points may stay outside at a cost), started from VCA.
    Returns channels x K spectra, negative values set to 0.
    """
    keep, points = candidates(pixels)
    mean, axes, reduced = _subspace(points, k)
    y = np.vstack([reduced.T, np.ones(len(reduced))])  # k x n
    start = vca(pixels, k)
    position = {index: p for p, index in enumerate(keep)}
    m = y[:, [position[i] for i in start]]
    q = np.linalg.inv(m + 1e-9 * np.eye(k))
    weight = tau  # per point and unit of negative abundance, as SISAL's default

    def objective(q):
        sign, logdet = np.linalg.slogdet(q)
        if sign == 0:
            return np.inf
        a = q @ y
        return -logdet + weight * np.sum(np.maximum(0.0, -a))

    value = objective(q)
    step = 1.0
    for _ in range(iterations):
        a = q @ y
        grad = -np.linalg.inv(q).T - weight * ((a < 0) @ y.T)
        # Keep the constant coordinate's abundances summing to one: sum of Q's rows fixed.
        grad -= grad.mean(axis=0, keepdims=True)
        while step > 1e-12:
            trial = q - step * grad
            trial_value = objective(trial)
            if trial_value < value:
                break
            step *= 0.5
        else:
            break
        if value - trial_value < 1e-9 * abs(value):
            q, value = trial, trial_value
            break
        q, value = trial, trial_value
        step *= 2.0
    vertices = np.linalg.inv(q)  # k x k: each column a vertex in (axes, constant)
    spectra = mean[:, None] * vertices[-1][None, :] + axes.T @ vertices[:-1]
    return np.clip(spectra, 0.0, None)


def nmf_frobenius(pixels, k):
    from sklearn.decomposition import NMF

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = NMF(n_components=k, init="nndsvda", max_iter=500, random_state=0)
        abundances = model.fit_transform(pixels)
    return model.components_.T, abundances


def nmf_poisson(pixels, k):
    from sklearn.decomposition import NMF

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = NMF(n_components=k, init="nndsvda", solver="mu", beta_loss="kullback-leibler", max_iter=300,
                    random_state=0)
        abundances = model.fit_transform(pixels)
    return model.components_.T, abundances


def _simplex_columns(h):
    """Each column of h projected on the unit simplex (Duchi et al., 2008)."""
    k, n = h.shape
    u = -np.sort(-h, axis=0)
    cumulative = np.cumsum(u, axis=0) - 1.0
    index = np.arange(1, k + 1)[:, None]
    condition = u - cumulative / index > 0
    rho = k - 1 - np.argmax(condition[::-1], axis=0)
    theta = cumulative[rho, np.arange(n)] / (rho + 1)
    return np.maximum(h - theta, 0.0)


def minvol_nmf(pixels, k, strength=0.05, delta=0.1, iterations=150, start=None, weighted=False):
    """Minimum-volume NMF of the sum-scaled brightest half: X ~ W H with W >= 0,
    each column of H on the unit simplex, minimising ||X - W H||^2 +
    lambda logdet(W'W + delta I), lambda = strength times the ratio of the
    start's fit to its log-det. Started from VCA's pixels (or the channels x K
    start given); W by projected gradient on the log-det's majoriser, H by
    projected gradient. weighted: each pixel's error weighted by its sum (the
    photons behind it), so that dim, noisy pixels count less."""
    sums, points = candidates(pixels)
    sums = pixels[sums].sum(axis=1)
    x = points.T  # channels x n
    weight = sums / sums.mean() if weighted else np.ones(len(sums))
    w = (pixels[vca(pixels, k)].T if start is None else np.clip(np.asarray(start, dtype=np.float64), 0, None))
    w = w / w.sum(axis=0, keepdims=True)
    h = np.full((k, x.shape[1]), 1.0 / k)
    eye = np.eye(k)

    def update_h(w, h, steps=10):
        gram, cross = w.T @ w, w.T @ x
        lipschitz = np.linalg.norm(gram, 2)
        for _ in range(steps):
            h = _simplex_columns(h - (gram @ h - cross) / lipschitz)
        return h

    h = update_h(w, h, 50)
    fit = np.sum(weight * (x - w @ h) ** 2)
    lam = strength * fit / abs(np.linalg.slogdet(w.T @ w + delta * eye)[1])
    for _ in range(iterations):
        d = np.linalg.inv(w.T @ w + delta * eye)
        hw = h * weight
        hh, xh = hw @ h.T, x @ hw.T
        lipschitz = np.linalg.norm(hh + lam * d, 2)
        for _ in range(10):
            w = np.maximum(w - (w @ hh - xh + lam * w @ d) / lipschitz, 0.0)
        h = update_h(w, h)
    return w
