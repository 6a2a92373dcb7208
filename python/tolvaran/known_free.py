"""Known spectra held fixed, a few more found blind, all solved together.

Three labelled dyes and an autofluorescence nobody measured: the known
spectra stay as given, the free ones are fitted to what the known ones leave,
by non-negative alternation (abundances of every component, then the free
spectra alone), on pixels spread evenly over the cube, each channel weighted
by its noise.
"""

from __future__ import annotations

import numbers

import numpy as np

_TABLE_PIXELS = 1 << 14
_ITERATIONS = 300
_TOLERANCE = 1e-9
_PUSHES = 8
# The share of a known dye that even the purest pixels of a free component
# hold: a low quantile, so that noise in a few pixels does not stop the move.
_PUSH_QUANTILE = 0.02
# Slopes tried for the line of the pixels without a known dye, before it is refined.
_SHARE_CANDIDATES = 81
_REFITS = 6
_LOWER_REFITS = 12
# The mean of a standard normal value held to (-2, 0].
_BELOW_MEAN = 0.7228


def _known_table(known, channels: int) -> np.ndarray:
    from . import UnmixResult

    if isinstance(known, UnmixResult):
        known = known.spectra
    known = np.asarray(known)
    if np.iscomplexobj(known) or not np.issubdtype(known.dtype, np.number):
        raise ValueError(f"known spectra must be real numbers, not {known.dtype}")
    known = np.array(known, dtype=np.float64)
    if known.ndim == 1:
        known = known[:, None]
    if known.ndim != 2 or known.shape[0] != channels:
        raise ValueError(f"known spectra must be channels x K ({channels} rows), not of shape {known.shape}")
    if not np.all(np.isfinite(known)):
        raise ValueError("a known spectrum holds a value that is not finite")
    peaks = known.max(axis=0)
    if np.any(peaks <= 0):
        raise ValueError(f"known spectrum {int(np.argmin(peaks)) + 1} has no positive value")
    return known / peaks


def _sweeps(xs, a, g, count):
    """Block-coordinate passes of every pixel's non-negative fit (a: n x K, xs = X S, g = S'S)."""
    for _ in range(count):
        for j in range(a.shape[1]):
            if g[j, j] > 0:
                a[:, j] = np.maximum(0.0, a[:, j] + (xs[:, j] - a @ g[:, j]) / g[j, j])
    return a


def _starts(residual: np.ndarray, count: int) -> np.ndarray:
    """`count` directions of the positive residual: successive projections on its brighter pixels,
    each spectrum the mean of the pixels closest to its pick."""
    positive = np.maximum(residual, 0.0)
    norms = np.linalg.norm(positive, axis=1)
    bright = positive[norms >= np.quantile(norms, 0.75)]
    if bright.shape[0] < count:
        raise ValueError("the known spectra leave too little signal to find free components in")
    left = bright.copy()
    unit_rows = bright / np.maximum(np.linalg.norm(bright, axis=1, keepdims=True), 1e-300)
    spectra = []
    for _ in range(count):
        pick = int(np.argmax(np.linalg.norm(left, axis=1)))
        direction = unit_rows[pick]
        close = np.argsort(-(unit_rows @ direction), kind="stable")[: max(10, bright.shape[0] // 100)]
        spectra.append(np.maximum(bright[close].mean(axis=0), 1e-12))
        u = left[pick] / max(np.linalg.norm(left[pick]), 1e-300)
        left -= np.outer(left @ u, u)
    return np.stack(spectra, axis=1)


def _blind_starts(blind: np.ndarray, known: np.ndarray, free: int) -> np.ndarray:
    """The blind search's spectra left once each known one took its closest: the free ones' start."""
    unit = lambda m: m / np.maximum(np.linalg.norm(m, axis=0), 1e-300)  # noqa: E731
    cos = unit(known).T @ unit(blind)
    left = list(range(blind.shape[1]))
    for i in np.argsort(-cos.max(axis=1), kind="stable"):
        j = max(left, key=lambda c: cos[i, c])
        left.remove(j)
    return blind[:, left[:free]]


def fit_free(table: np.ndarray, known: np.ndarray, free: int, weights: np.ndarray, blind=None, variance=None):
    """(free spectra channels x N, peak 1, iterations) for pixels `table` (n x channels) beside `known`.

    Starts from `blind` (a blind search's spectra for all components) where
    given, else from the positive residual the known spectra leave.
    ``variance`` (n x channels, counts squared): each value's noise, for
    each pixel's own abundance noise; else the channels' weights alone."""
    x = table * weights
    sk = known * weights[:, None]
    a = np.zeros((x.shape[0], known.shape[1]))
    a = _sweeps(x @ sk, a, sk.T @ sk, 30)
    if blind is not None and blind.shape[1] >= known.shape[1] + free:
        sf = np.maximum(_blind_starts(blind, known, free), 1e-12) * weights[:, None]
    else:
        sf = _starts(x - a @ sk.T, free)
    s = np.concatenate([sk, sf], axis=1)
    a = np.concatenate([a, np.zeros((x.shape[0], free))], axis=1)
    k0 = known.shape[1]
    total = 0
    for _ in range(_PUSHES):
        a, s, iterations = _alternate(x, a, s, k0, weights)
        total += iterations
        if not _push(x, a, s, k0, None if variance is None else variance * weights**2):
            break
    spectra = s[:, k0:] / weights[:, None]
    return spectra / spectra.max(axis=0), total


def _pure_share(known: np.ndarray, free: np.ndarray, noise: tuple) -> float:
    """The slope of the line the pixels without the known dye lie on, known = share x free.

    ``known`` and ``free`` are abundances read from different channels, so
    their noise is independent; ``noise`` holds each pixel's variance of the
    one and of the other. Pixels within twice the noise of the line, the line
    refitted through them (through the origin), a few times: pixels holding
    the dye lie above it and leave the window. Pixels holding a little of it
    stay inside and lift the line: then the line is settled on the window's
    lower half, where only noise reaches, so that the mean of that half lies
    where a normal value's does. Each refit takes the free abundance's own
    noise out of its sum of squares (which would flatten the line). The
    first slope is the one, among the pixels' own ratios, whose window holds
    the most pixels: a free spectrum far off (holding a tenth of a known dye,
    or lacking one) leaves no pixel within the window of share 0, and would
    never move."""
    var_k, var_f = noise

    def window(c):
        return np.abs(known - c * free) < 2.0 * np.sqrt(var_k + c * c * var_f)

    def slope(pixels, known_part):
        """The slope through ``pixels``, or None where their free abundance is mostly noise."""
        squares = free[pixels] @ free[pixels]
        bottom = squares - var_f[pixels].sum()
        return float(known_part @ free[pixels] / bottom) if bottom > 0.5 * squares else None

    # Ratios of pixels whose free abundance stands clear of 0 (read from half the channels, it may not).
    clear = free > 0.25 * max(float(np.median(free)), 1e-300)
    ratios = known[clear] / free[clear] if clear.sum() >= 20 else np.zeros(1)
    candidates = np.concatenate([[0.0], np.quantile(ratios, np.linspace(0.0, 1.0, _SHARE_CANDIDATES))])
    held = [np.count_nonzero(window(c)) for c in candidates]
    share = float(candidates[int(np.argmax(held))])  # the first of equals: share 0 where it is as good
    for _ in range(_REFITS):
        inside = window(share)
        refit = slope(inside, known[inside]) if inside.sum() >= 20 else None
        if refit is None:
            return 0.0
        share = refit
    for _ in range(_LOWER_REFITS):
        sigma = np.sqrt(var_k + share * share * var_f)
        r = known - share * free
        below = (r > -2.0 * sigma) & (r <= 0.0)
        refit = slope(below, known[below] + _BELOW_MEAN * sigma[below]) if below.sum() >= 10 else None
        if refit is None:
            break
        share = refit
    return share


def _push(x, a, s, k0, variance=None) -> bool:
    """Each free spectrum takes up (or gives back) what its purest pixels still give a known one.

    The alternation cannot tell a free spectrum from itself plus or minus
    part of a known one (the known abundances make up): the answer meant is
    the one in which the purest pixels of the free component hold none of
    that known dye. The share is read from the unconstrained abundances of
    the free component's brighter half of pixels (see _pure_share; the
    channels are noise-weighted, so each abundance's noise is known). True
    when anything moved."""
    g = s.T @ s
    try:
        inverse = np.linalg.inv(g)
        # Each abundance read twice, from the even and from the odd channels:
        # the known dye's from one half against the free one's from the other
        # have independent noise, which a line through them needs.
        halves = []
        for h in (slice(0, None, 2), slice(1, None, 2)):
            inverse_h = np.linalg.inv(s[h].T @ s[h])
            m = inverse_h @ s[h].T
            var = np.broadcast_to(np.diag(inverse_h), (x.shape[0], s.shape[1])) if variance is None \
                else np.maximum(variance[:, h] @ (m.T**2), 0.0)
            halves.append((x[:, h] @ m.T, var))
    except np.linalg.LinAlgError:
        return False
    free_a = x @ s @ inverse
    moved = False
    for j in range(k0, s.shape[1]):
        holds = free_a[:, j] >= max(np.quantile(free_a[:, j], 0.5), 1e-12)
        if holds.sum() < 20:
            continue
        for i in range(k0):
            share = 0.5 * sum(_pure_share(halves[u][0][holds, i], halves[1 - u][0][holds, j],
                                          (halves[u][1][holds, i], halves[1 - u][1][holds, j])) for u in (0, 1))
            moved_to = np.maximum(s[:, j] + share * s[:, i], 0.0)
            # A move that takes half the free spectrum away is no share of a dye it holds (the known
            # spectra do not fit the cube): left alone.
            if abs(share) > 1e-3 and np.linalg.norm(moved_to) >= 0.5 * np.linalg.norm(s[:, j]):
                s[:, j] = moved_to
                a[:, i] = np.maximum(a[:, i] - share * a[:, j], 0.0)
                moved = True
    return moved


def _alternate(x, a, s, k0, weights):
    """Non-negative alternation with the first k0 spectra fixed, to convergence."""
    iterations = 0
    for iterations in range(1, _ITERATIONS + 1):
        previous = s[:, k0:].copy()
        a = _sweeps(x @ s, a, s.T @ s, 2)
        # The spectra step sees the known abundances unconstrained wherever
        # they are: clipped at zero, a dye's noise in the pixels without it
        # would leave a positive residual the free spectra take up.
        free_only = a.copy()
        try:
            plain = x @ s @ np.linalg.inv(s.T @ s)
            free_only[:, :k0] = plain[:, :k0]
        except np.linalg.LinAlgError:
            pass
        aa, xa = free_only.T @ free_only, x.T @ free_only
        for j in range(k0, s.shape[1]):
            if aa[j, j] > 0:
                s[:, j] = np.maximum(0.0, s[:, j] + (xa[:, j] - s @ aa[:, j]) / aa[j, j])
            peak = (s[:, j] / weights).max()
            if not peak > 0:
                raise ValueError("a free component vanished: the known spectra explain the cube")
            s[:, j] /= peak
            a[:, j] *= peak
            free_only[:, j] *= peak
        change = np.sum((s[:, k0:] - previous) ** 2) / max(np.sum(previous**2), 1e-300)
        if change < _TOLERANCE:
            break
    return a, s, iterations


def find(cube, known, free, report, library, wavelengths, *, max_grey, gaussian, spectral_filter, residual):
    """find_spectra(known=..., free=...): see there."""
    from . import LARGEST, UnmixResult, _fit, _solve_as_is, camera, find_spectra, solve

    if isinstance(free, bool) or not isinstance(free, numbers.Integral) or free < 0:
        raise ValueError(f"free must be a whole number of components, not {free!r}")
    if report is None:
        solve(cube, np.ones((1, 2)))  # the core says what is wrong with the cube
    height, width, channels = cube.shape
    known = _known_table(known, channels)
    total = known.shape[1] + int(free)
    if not 2 <= total <= LARGEST:
        raise ValueError(f"known and free spectra together must be 2 to {LARGEST}, not {total}")
    if channels < total + 3:
        raise ValueError(f"{total} components need at least {total + 3} channels, not {channels}")
    if wavelengths is not None:
        wavelengths = np.asarray(wavelengths, dtype=np.float64)
        if wavelengths.shape != (channels,):
            raise ValueError(f"wavelengths: {channels} values expected, not {wavelengths.size}")
    flat = cube.reshape(-1, channels)
    step = max(1, flat.shape[0] // _TABLE_PIXELS)
    table = flat[::step].astype(np.float64)
    noise = np.sqrt(report["gain"] * np.maximum(table.mean(axis=0), 0.0) + max(report["read_noise"] ** 2, 0.25))
    found_report = []
    iterations = 0
    if free:
        blind = None
        if channels >= total + 3:
            search = find_spectra(cube, components=total, max_grey=max_grey, threshold="auto", gaussian=gaussian,
                                  spectral_filter=spectral_filter, refine=True, axes="YXC", offset=None, gain=1.0,
                                  residual=False)
            blind = search.spectra if search.status == 0 and search.spectra.size else None
        variance = report["gain"] * np.maximum(table, 0.0) + max(report["read_noise"] ** 2, 0.25)
        found, iterations = fit_free(table, known, int(free), 1.0 / noise, blind, variance)
        found = found[:, camera.peak_order(found)]
        spectra = np.ascontiguousarray(np.concatenate([known, found], axis=1))
        matches = camera.library_matches(found, wavelengths, library) if library else [None] * found.shape[1]
        for j in range(found.shape[1]):
            peak = int(np.argmax(found[:, j]))
            entry = {"component": known.shape[1] + j + 1, "peak_channel": peak + 1,
                     "peak_nm": None if wavelengths is None else float(wavelengths[peak])}
            if matches[j] is not None:
                entry["closest"] = matches[j]["name"]
                entry["closest_angle"] = matches[j]["angle"]
            found_report.append(entry)
    else:
        spectra = np.ascontiguousarray(known)
    if np.linalg.matrix_rank(spectra) < total:
        raise ValueError("the free components found coincide with the known spectra: ask for fewer")
    fits = (None, None, None)
    if residual:
        abundances, _ = _solve_as_is(cube, spectra, "nnls", max_grey, gaussian, spectral_filter)
        fits = _fit(cube, spectra, abundances, report)
    diagnostics = {"known": known.shape[1], "free": int(free), "iterations": iterations}
    return UnmixResult(0, total, spectra, None, "", diagnostics, None, *fits, report, found_report)
