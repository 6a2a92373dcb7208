"""What a real detector adds to a cube, and how well spectra explain one.

The array layout (never guessed silently), the grey scale from the data, the
detector's offset and gain, each pixel's fit residual against the noise they
give, and the one-line warning a poor fit earns.
"""

from __future__ import annotations

import numbers

import numpy as np

#: A last axis longer than this is refused unless the layout is named: no
#: lambda stack has more channels, but an image line of a (C, Y, X) array has.
CHANNEL_LIMIT = 1024

#: The grey scales max_grey="auto" chooses from: 12, 14 and 16 bits. Data
#: that stay below 4096 keep Tolvaran's own default.
BIT_DEPTHS = (12, 14, 16)

# The offset estimate: the darkest pixels, by their sum over the channels.
_DARK_SHARE = 0.02
# An estimate is only applied where the data never reach zero (a pedestal),
# the pedestal is clearly above the dark pixels' own spread, and the cube
# holds more than its dark level: photon-counting data with a dark background
# and flat test cubes are left exactly as they are.
_PEDESTAL_AT_LEAST = 5.0
_SPREADS_ABOVE_ZERO = 4.0
_DARK_PIXELS_AT_LEAST = 50
# Pixels, evenly spread, the offset and the gain are estimated on: enough
# for a tenth of a count and a few per cent, at a small cube's cost.
_OFFSET_PIXELS = 1 << 16
_GAIN_PIXELS = 1 << 14
_GAIN_PRODUCTS = 1 << 24

# Values a pass over pixels takes at a time, and the most the misfit reads.
_CHUNK_VALUES = 1 << 18
_MISFIT_VALUES = 1 << 21

#: Residuals over the noise above this count as a poor fit in "fraction above".
RESIDUAL_SIGMA = 3.0


class LayoutError(ValueError):
    """An array whose axis layout would have to be guessed."""


def to_yxc(cube, channel_axis=None, axes=None):
    """``cube`` as (height, width, channels), refusing what only a guess would give.

    ``axes`` is a three-letter layout ("YXC", "CYX", ...) and
    ``channel_axis`` the channels' axis (the other two keep their order);
    without either, a 3-D array is taken as (Y, X, C) unless its first axis
    is at most half of each of the other two (as ``tifffile.imread`` returns
    a lambda stack) or its last axis is longer than :data:`CHANNEL_LIMIT`:
    then the layout must be named.
    """
    if not isinstance(cube, np.ndarray):
        return cube  # the core says what is wrong with it
    if axes is not None and channel_axis is not None:
        raise ValueError("give axes= or channel_axis=, not both")
    if axes is not None:
        if not isinstance(axes, str) or sorted(axes.upper()) != ["C", "X", "Y"]:
            raise ValueError(f'axes must name Y, X and C once each, e.g. "CYX", not {axes!r}')
        if cube.ndim != 3:
            return cube
        order = [axes.upper().index(letter) for letter in "YXC"]
        return np.transpose(cube, order) if order != [0, 1, 2] else cube
    if channel_axis is not None:
        if isinstance(channel_axis, bool) or not isinstance(channel_axis, numbers.Integral):
            raise TypeError(f"channel_axis must be an integer, not {type(channel_axis).__name__}")
        if cube.ndim != 3:
            return cube
        if not -3 <= channel_axis < 3:
            raise ValueError(f"channel_axis {channel_axis} is not an axis of a 3-D array")
        return np.moveaxis(cube, int(channel_axis), -1)
    if cube.ndim != 3 or cube.size == 0:
        return cube
    first, middle, last = cube.shape
    if 2 * first <= middle and 2 * first <= last:
        raise LayoutError(
            f"the array's shape {cube.shape} looks channel-first (C, Y, X), as tifffile reads a lambda stack: "
            'pass channel_axis=0 (or axes="CYX"), or channel_axis=-1 if it really is (Y, X, C)')
    if last > CHANNEL_LIMIT:
        raise LayoutError(
            f"the array's last axis has {last} values, more than the {CHANNEL_LIMIT} channels taken without "
            "asking: name the layout with channel_axis= or axes=")
    return cube


def auto_max_grey(cube: np.ndarray, scan=None) -> tuple[int, dict]:
    """The grey scale of the data: the smallest of 12, 14 or 16 bits that holds its maximum
    (``scan``: the cube's :func:`dark_scan`, which holds it)."""
    if scan is not None:
        top = scan.maximum
    else:
        top = int(cube.max(initial=0)) if cube.size else 0
    bits = np.iinfo(cube.dtype).bits if np.issubdtype(cube.dtype, np.integer) else 16
    for depth in BIT_DEPTHS:
        if depth <= bits and top < 2**depth:
            break
    else:
        depth = bits
    return 2**depth, {"max_grey": 2**depth, "max_grey_from": f"auto: data maximum {top}, {depth}-bit scale"}


def _smallest(totals: np.ndarray, n: int) -> np.ndarray:
    """Indices of the n smallest of ``totals`` (whole numbers), equals taken in index order: the
    set a stable sort's first n hold, in index order, without sorting them all."""
    if n >= totals.size:
        return np.arange(totals.size)
    key = totals.astype(np.int64) * totals.size + np.arange(totals.size)  # every key different
    return np.sort(np.argpartition(key, n - 1)[:n])


class DarkScan:
    """What the offset estimate needs of a cube, from one pass of the engine over it.

    ``maximum``: the cube's largest value; of the sample (every step-th
    pixel): ``totals`` (each pixel's sum over the channels), ``by_total``,
    ``by_even``, ``by_odd`` (the indices of the darkest pixels by their sum
    over every, the even and the odd channels, as :func:`_smallest` picks
    them), ``below`` (each channel's count of values below the pedestal's
    floor), ``level`` (:func:`_dark_levels`) and ``deviation`` (each
    channel's median of the darkest pixels' distance from it)."""

    __slots__ = ("maximum", "sample", "totals", "by_total", "by_even", "by_odd", "below", "level", "deviation")

    def __init__(self, maximum, sample, totals, by_total, by_even, by_odd, below, level, deviation):
        self.maximum, self.sample, self.totals = maximum, sample, totals
        self.by_total, self.by_even, self.by_odd, self.below = by_total, by_even, by_odd, below
        self.level, self.deviation = level, deviation


def _sample_of(cube: np.ndarray) -> tuple[np.ndarray, int, int]:
    """The pixels the offset is estimated on (every step-th, evenly spread), how many of them
    are the darkest, and the step."""
    flat = cube.reshape(-1, cube.shape[-1])
    step = max(1, -(-flat.shape[0] // _OFFSET_PIXELS))
    sample = flat[::step]
    return sample, max(8, int(_DARK_SHARE * sample.shape[0])), step


def dark_scan(cube: np.ndarray) -> DarkScan | None:
    """The cube's :class:`DarkScan`, or None where the engine cannot read it in place
    (then the estimates take numpy's own passes, to the same values)."""
    if not (isinstance(cube, np.ndarray) and cube.dtype == np.uint16 and cube.dtype.isnative and cube.ndim == 3
            and cube.flags.c_contiguous and cube.size):
        return None
    from . import _core

    sample, n, step = _sample_of(cube)
    # Whole values: v < floor is v < ceil(floor).
    maximum, *rest = _core.dark_scan(cube, step, n, int(np.ceil(_PEDESTAL_AT_LEAST)))
    return DarkScan(maximum, sample, *rest)


def _dark_pixels(cube: np.ndarray, scan: DarkScan | None = None) -> np.ndarray:
    """The darkest pixels' values (n x channels), at most a few thousand, spread evenly."""
    if scan is not None:
        return scan.sample[scan.by_total].astype(np.float64), scan.sample
    sample, n, _ = _sample_of(cube)
    totals = sample.sum(axis=1, dtype=np.int64)
    return sample[_smallest(totals, n)].astype(np.float64), sample


def _low_percentile_at_least(sample: np.ndarray, q: float, floor: float, below=None) -> np.ndarray:
    """Per channel: np.percentile(sample, q, axis=0) >= floor, counting the values below the
    floor (``below``, when counted already) instead of sorting every channel (percentile itself
    only where the count leaves it open)."""
    if below is None:
        below = np.count_nonzero(sample < floor, axis=0)
    at = int(np.floor(q / 100.0 * (sample.shape[0] - 1)))  # the lower of the two values percentile blends
    result = below < at
    open_ = np.flatnonzero((below >= at) & (below <= at + 1))
    if open_.size:
        result[open_] = np.percentile(sample[:, open_], q, axis=0) >= floor
    return result


def _percentile_above(values: np.ndarray, q: float, bound) -> bool:
    """np.percentile(values, q) > bound, by counting the values at most the bound: the
    percentile lies between the two values it blends (percentile itself only where the count
    leaves it open)."""
    if values.size >= 2:
        at = int(np.floor((values.size - 1) * np.true_divide(q, 100)))  # the lower of the two, as numpy finds it
        not_above = np.count_nonzero(values <= bound)
        if not_above <= at:
            return True
        if not_above >= at + 2:
            return False
    return bool(np.percentile(values, q) > bound)


def _dark_levels(sample: np.ndarray, n: int) -> np.ndarray:
    """Each channel's level in the darkest pixels, chosen by the other half of the channels.

    Pixels chosen for being dark in the channels they are measured in carry
    their noise's low side with them (a count or two low); chosen by the odd
    channels they are measured in the even ones, and the other way round.
    The mean of the middle 80 % keeps a hot pixel out."""
    channels = sample.shape[1]
    level = np.empty(channels)
    for chosen in (0, 1):
        by = np.arange(chosen, channels, 2)
        measured = np.arange(1 - chosen, channels, 2)
        if by.size == 0 or measured.size == 0:
            by = measured = np.arange(channels)
        dark = _smallest(sample[:, by].sum(axis=1, dtype=np.int64), n)
        # Channel by channel in contiguous rows: the middle values as a sort would leave them (in
        # another order: whole numbers, so their sum is exact in any).
        values = np.ascontiguousarray(sample[dark][:, measured].T, dtype=np.float64)
        count = values.shape[1]
        cut = count // 10
        values.partition([cut, count - cut - 1], axis=1)
        level[measured] = values[:, cut:count - cut].mean(axis=1)
    return level


def estimate_offset(cube: np.ndarray, scan: DarkScan | None = None) -> tuple[np.ndarray, dict]:
    """One pedestal for every channel from the data's own darkest pixels (zeros when none is seen).

    ``scan``: the cube's :func:`dark_scan`, taken here when not given."""
    if scan is None:
        scan = dark_scan(cube)
    if scan is None:
        dark, sample = _dark_pixels(cube)
        level = _dark_levels(sample, dark.shape[0])
        spread = 1.4826 * np.median(np.abs(dark - level), axis=0)
        darkest = dark.shape[0]
    else:
        # The engine's levels and median deviations: the same values, from the same picks.
        sample, level, darkest = scan.sample, scan.level, scan.by_total.size
        spread = 1.4826 * scan.deviation
    # The brightest pixels stand clear of the dark ones' noise: a flat cube has no dark level to find.
    totals = sample.sum(axis=1, dtype=np.int64) if scan is None else scan.totals
    signal = _percentile_above(totals, 99.0, level.sum() + 5.0 * np.sqrt(np.sum(spread**2)) + 1.0)
    clear = _low_percentile_at_least(sample, 0.1, _PEDESTAL_AT_LEAST, None if scan is None else scan.below) & (
        level > _SPREADS_ABOVE_ZERO * spread + 1.0)
    # A detector's pedestal is in every channel: one seen in a few is noise.
    seen = bool(signal) and darkest >= _DARK_PIXELS_AT_LEAST and clear.mean() >= 0.9
    # One pedestal for every channel, the lowest channel's: a background that
    # glows everywhere (autofluorescence) has a spectrum, and this keeps it
    # out of the estimate where some channel is free of it. Pedestals that
    # differ by channel are given, not guessed.
    # The channels at the lowest level, within their estimates' noise, set it.
    error = 3.0 * np.median(spread) / np.sqrt(darkest) + 0.05
    pedestal = float(np.median(level[level <= level.min() + error]))
    offset = np.full(level.shape, pedestal if seen else 0.0)
    report = {
        "offset_from": "auto: the darkest 2 % of pixels' level in their lowest channels, for every channel",
        "offset_channels": [float(v) for v in offset],
        "offset_mean": float(offset.mean()),
    }
    if not seen:
        report["offset_from"] += " (no pedestal found: nothing subtracted)"
    return offset, report


def subtract_offset(cube: np.ndarray, offset, scan: DarkScan | None = None) -> tuple[np.ndarray, dict]:
    """The cube with the detector's offset taken away, clipped at 0, as uint16.

    ``offset``: None or 0 (nothing), a number, one per channel, a dark frame
    (height x width, or height x width x channels) or "auto". The cube itself
    is returned when nothing is subtracted. ``scan``: the cube's
    :func:`dark_scan` for "auto", when taken already.
    """
    if offset is None:
        return cube, {"offset_from": "none", "offset_mean": 0.0}
    if isinstance(offset, str):
        if offset.lower() != "auto":
            raise ValueError(f'offset must be a number, one per channel, a dark frame or "auto", not {offset!r}')
        values, report = estimate_offset(cube, scan)
    else:
        values = np.asarray(offset, dtype=np.float64)
        if not np.all(np.isfinite(values)) or np.any(values < 0):
            raise ValueError("offset must be finite and not negative")
        shapes = [(), (cube.shape[-1],), cube.shape[:2], cube.shape]
        if values.shape not in shapes:
            raise ValueError(f"offset of shape {values.shape} fits neither one number, {cube.shape[-1]} channels, "
                             f"a dark frame {cube.shape[:2]} nor the cube {cube.shape}")
        if values.shape == cube.shape[:2]:
            values = values[..., None]
        kind = {0: "a number", 1: "one per channel"}.get(values.ndim, "a dark frame")
        report = {"offset_from": f"given: {kind}", "offset_mean": float(values.mean())}
        if values.ndim <= 1:
            report["offset_channels"] = [float(v) for v in np.broadcast_to(values, (cube.shape[-1],))]
    whole = np.rint(values).astype(np.int64)
    if not whole.any():
        return cube, report
    # Clipped at 0 in 16 bits: max(cube, w) - w never goes below 0, and an offset above the scale leaves 0.
    whole = np.minimum(whole, 65535).astype(np.uint16)
    corrected = np.maximum(cube, whole)
    corrected -= whole
    return corrected, report


def estimate_gain(cube: np.ndarray) -> tuple[float, float, dict]:
    """Counts per photon and the read noise (counts) from the mean-variance relation.

    Pixels spread over an offset-free cube: the leading spectral subspace
    (up to 8 dimensions: every dye's signal) of one half of them taken away
    from the other half leaves noise M n (M the projection away from it),
    whose expected square in channel c is sum_d M_cd^2 (gain mu_d + read^2).
    The gain and the read noise are the least-squares fit of that to the
    squares left. Neighbouring pixels need not be alike.
    """
    flat = cube.reshape(-1, cube.shape[-1])
    channels = flat.shape[1]
    rank = min(8, channels - 4)
    if flat.shape[0] < 500 or rank < 1:
        return 1.0, 0.0, {"gain_from": "auto: too few pixels or channels, 1 assumed", "gain": 1.0, "read_noise": 0.0}
    most = min(_GAIN_PIXELS, max(2048, _GAIN_PRODUCTS // channels**2))  # its products grow with channels squared
    table = flat[:: max(1, -(-flat.shape[0] // most))].astype(np.float64)
    fit, held = table[0::2], table[1::2]
    # The leading eigenvectors of the half's second moments: its leading right singular vectors.
    _, vectors = np.linalg.eigh(fit.T @ fit)
    basis = vectors[:, ::-1][:, :rank].T
    away = np.eye(channels) - basis.T @ basis
    left = held @ away  # away is symmetric
    mean = np.maximum(held - left, 0.0)  # the signal's part, the photon count's estimate
    m2 = away**2
    photon = mean @ m2  # sum_d M_cd^2 mu_d, per pixel and channel
    read = np.broadcast_to(m2.sum(axis=0), photon.shape).ravel()
    photon = photon.ravel()
    squares = (left**2).ravel()
    keep = np.ones(squares.size)
    gain, read2 = 1.0, 0.0
    for _ in range(2):
        # Two unknowns: their normal equations, a few sums over the values kept.
        p, q = photon * keep, read * keep
        normal = np.array([[p @ p, p @ q], [p @ q, q @ q]])
        try:
            gain, read2 = np.linalg.solve(normal, np.array([p @ squares, q @ squares]))
        except np.linalg.LinAlgError:
            break
        # Saturated or hot pixels: far beyond the noise the first fit expects there.
        expected = photon * max(gain, 1e-3) + read * max(read2, 1e-6)
        keep = (squares <= 25.0 * expected).astype(np.float64)
    if not gain > 1e-3:
        return 1.0, float(np.sqrt(max(read2, 0.0))), {
            "gain_from": "auto: no photon noise seen, 1 assumed", "gain": 1.0, "read_noise": float(np.sqrt(max(read2, 0.0)))}
    read_noise = float(np.sqrt(max(read2, 0.0)))
    return float(gain), read_noise, {"gain_from": "auto: mean-variance relation of the noise the signal's subspace "
                                                  "leaves", "gain": float(gain), "read_noise": read_noise}


def detector(cube: np.ndarray, offset, gain, read_noise=None, scan: DarkScan | None = None):
    """The offset-free cube and the detector's description for the results (``scan``: the
    cube's :func:`dark_scan`, when taken already)."""
    corrected, report = subtract_offset(cube, offset, scan)
    if isinstance(gain, str):
        if gain.lower() != "auto":
            raise ValueError(f'gain must be a number (counts per photon) or "auto", not {gain!r}')
        g, r, gain_report = estimate_gain(corrected)
    else:
        if isinstance(gain, bool) or not isinstance(gain, numbers.Real) or not gain > 0:
            raise ValueError(f"gain must be a positive number of counts per photon, not {gain!r}")
        g = float(gain)
        r = 0.0
        gain_report = {"gain_from": "given", "gain": g}
    if read_noise is not None:
        r = float(read_noise)
    elif not isinstance(gain, str):
        # A given gain: the read noise from the darkest pixels' spread.
        dark, _ = _dark_pixels(corrected, scan if corrected is cube and scan is not None else dark_scan(corrected))
        r = float(np.median(1.4826 * np.median(np.abs(dark - np.median(dark, axis=0)), axis=0)))
    gain_report["read_noise"] = r
    report.update(gain_report)
    return corrected, report


def residual_map(cube: np.ndarray, spectra: np.ndarray, abundances: np.ndarray, gain: float,
                 read_noise: float) -> np.ndarray:
    """Each pixel's fit residual over its noise (float32, height x width): about 1 where only noise is left.

    The root mean square over the channels of (data - spectra x abundances)
    divided by the noise the detector gives there (photon noise of the fit
    through the gain, and read noise), scaled by channels / (channels - K),
    the values the fit was free to take.
    """
    height, width, channels = cube.shape
    k = spectra.shape[1]
    out = np.empty((height, width), np.float32)
    free = max(channels - k, 1) / channels
    floor = max(read_noise**2, 0.25 * gain)  # never a noise of zero
    # Lines a few hundred thousand values at a time: temporaries the memory keeps at hand.
    lines = max(1, _CHUNK_VALUES // max(width * channels, 1))
    for top in range(0, height, lines):
        x = cube[top:top + lines].astype(np.float64)
        model = abundances[top:top + lines].astype(np.float64) @ spectra.T
        variance = gain * np.maximum(model, 0.0) + floor
        out[top:top + lines] = np.sqrt(np.mean((x - model) ** 2 / variance, axis=-1) / free)
    return out


def pixel_totals(cube: np.ndarray) -> np.ndarray:
    """Each pixel's sum over the channels (float64): what residual_summary and misfit share."""
    return cube.reshape(-1, cube.shape[-1]).sum(axis=1, dtype=np.float64)


def residual_summary(residual: np.ndarray, cube: np.ndarray, gain: float, read_noise: float,
                     total: np.ndarray | None = None) -> dict:
    """Median, 99th percentile and share above 3 of the residual map, over every pixel and over bright ones."""
    flat = residual.ravel()
    total = pixel_totals(cube) if total is None else total
    noise = np.sqrt(gain * total + cube.shape[-1] * max(read_noise**2, 0.25 * gain))
    bright = flat[total > 5.0 * noise]
    summary = {
        "median": float(np.median(flat)),
        "p99": float(np.percentile(flat, 99)),
        "above_3_sigma": float(np.mean(flat > RESIDUAL_SIGMA)),
        "bright_pixels": int(bright.size),
    }
    summary["bright_median"] = float(np.median(bright)) if bright.size else summary["median"]
    return summary


def misfit(cube: np.ndarray, spectra: np.ndarray, abundances: np.ndarray, gain: float, read_noise: float,
           total: np.ndarray | None = None) -> dict:
    """How far the fit is from the bright pixels, beyond their noise, as angles in degrees.

    ``misfit_deg``: the residual's length beyond what the noise gives, over
    the data's length, summed over the bright pixels (the angle a spectrum
    error of that size leaves, whatever the brightness: a dim cube's noise is
    taken out rather than compared with). ``structure_deg``: the same for
    the bright pixels' mean residual, which noise averages away but a wrong
    spectrum does not.
    """
    channels, k = spectra.shape
    flat = cube.reshape(-1, channels)
    a = abundances.reshape(-1, k)
    total = pixel_totals(cube) if total is None else total
    floor = max(read_noise**2, 0.25 * gain)
    noise = np.sqrt(gain * total + channels * floor)
    usable = total > 5.0 * noise
    top = int(flat.max(initial=0))
    if top > 0 and np.count_nonzero(flat == top) > 1e-4 * flat.size:
        # Values piled up at the top are clipped by the camera, not fitted by anyone.
        usable &= flat.max(axis=1) < top
    bright = np.flatnonzero(usable)
    if bright.size < 10:
        return {"misfit_deg": 0.0, "structure_deg": 0.0}
    most = max(4096, min(50_000, _MISFIT_VALUES // channels))
    bright = bright[:: max(1, bright.size // most)]
    sum_r2 = sum_variance = size = 0.0
    sum_r = np.zeros(channels)
    sum_x = np.zeros(channels)
    step = max(1, _CHUNK_VALUES // channels)
    for start in range(0, bright.size, step):
        chosen = bright[start:start + step]
        x = flat[chosen].astype(np.float64)
        model = a[chosen].astype(np.float64) @ spectra.T
        r = x - model
        sum_r2 += float(np.sum(r**2))
        sum_variance += float(np.sum(gain * np.maximum(model, 0.0) + floor))
        size += float(np.sum(x**2))
        sum_r += r.sum(axis=0)
        sum_x += x.sum(axis=0)
    free = max(channels - k, 1) / channels
    excess = max(sum_r2 - free * sum_variance, 0.0)
    mean_r, mean_x = sum_r / bright.size, sum_x / bright.size
    mean_excess = max(float(mean_r @ mean_r - free * sum_variance / bright.size / bright.size), 0.0)
    return {"misfit_deg": float(np.degrees(np.arctan(np.sqrt(excess / max(size, 1e-300))))),
            "structure_deg": float(np.degrees(np.arctan(np.sqrt(mean_excess / max(mean_x @ mean_x, 1e-300)))))}


def _closest_pair(spectra: np.ndarray) -> float:
    unit = spectra / np.maximum(np.linalg.norm(spectra, axis=0), 1e-300)
    cosines = np.clip(unit.T @ unit, -1, 1)
    np.fill_diagonal(cosines, -1)
    return float(np.degrees(np.arccos(cosines.max()))) if spectra.shape[1] > 1 else 90.0


#: Pixels, evenly spread, the evidence for blind spectra is measured on.
_EVIDENCE_PIXELS = 1 << 15
_EVIDENCE_PRODUCTS = 1 << 25
# Trailing eigenvalues a noise level needs.
_NOISE_EIGENVALUES = 3


def blind_evidence(cube: np.ndarray, spectra: np.ndarray, gain: float, read_noise: float,
                   abundances: np.ndarray | None = None) -> dict:
    """How firmly the data determine K blind spectra, whatever search found them.

    ``weakest_snr``: each channel divided by its noise (photon noise of its
    mean through the gain, and read noise), the K-th eigenvalue of the
    pixels' second moments over the noise level (the median of the
    eigenvalues beyond K): the weakest of K signal directions' signal to noise
    per pixel, sqrt(ratio - 1). Where it is a few, no pixel shows the
    weakest component clear of the noise and the simplex of the spectra is
    poorly pinned down. ``negative_depth``: the unconstrained least-squares
    abundances of the pixels above the noise, each component's lowest 0.5 %
    against its top 1 %, the worst component: spectra that sit inside the
    pixels' cone leave pixels well below zero. ``spectra_error_deg`` (with
    ``abundances``): the standard error of each spectrum fitted to every
    pixel for those abundances, sigma^2 (A^T A)^-1 with each value's own
    noise, as an angle, the worst component: small where many pixels show
    each component apart from the others, large where few do or the
    components always come together (abundances near collinear), which is
    where a blind search's corners drift. None where the cube has too few
    channels or bright pixels for them.
    """
    flat = cube.reshape(-1, cube.shape[-1])
    channels, k = spectra.shape
    evidence = {"weakest_snr": None, "negative_depth": None, "spectra_error_deg": None}
    if abundances is not None:
        evidence["spectra_error_deg"] = spectra_error(flat, spectra, abundances.reshape(-1, k), gain, read_noise)
    if channels < k + _NOISE_EIGENVALUES or flat.shape[0] < 10 * channels:
        return evidence
    # Enough pixels for the eigenvalues to a few per cent, at a cost that grows with the channels squared.
    most = min(_EVIDENCE_PIXELS, max(8192, _EVIDENCE_PRODUCTS // channels**2))
    x = flat[:: max(1, -(-flat.shape[0] // most))].astype(np.float64)
    floor = max(read_noise**2, 0.25 * gain)
    weight = 1.0 / np.sqrt(gain * np.maximum(x.mean(axis=0), 0.0) + floor)
    y = x * weight
    eigenvalues = np.linalg.eigvalsh(y.T @ y / y.shape[0])[::-1]
    noise = float(np.median(eigenvalues[k:]))
    if noise > 0:
        evidence["weakest_snr"] = float(np.sqrt(max(eigenvalues[k - 1] / noise - 1.0, 0.0)))
    total = x.sum(axis=1)
    bright = total > 5.0 * np.sqrt(gain * total + channels * floor)
    scaled = spectra * weight[:, None]
    if np.count_nonzero(bright) >= 100 and np.linalg.matrix_rank(scaled) == k:
        a = np.linalg.lstsq(scaled, y[bright].T, rcond=None)[0].T
        top = np.percentile(a, 99.0, axis=0)
        low = np.percentile(a, 0.5, axis=0)
        if np.all(top > 0):
            evidence["negative_depth"] = float(np.max(-low / top))
    return evidence


def spectra_error(flat: np.ndarray, spectra: np.ndarray, abundances: np.ndarray, gain: float,
                  read_noise: float) -> float | None:
    """The largest of the K spectra's standard errors (degrees) when each is fitted to the pixels
    ``flat`` (pixels x channels) for ``abundances`` (pixels x K) under the detector's noise."""
    channels, k = spectra.shape
    # Evenly spread pixels stand for all of them: the sums are scaled back up.
    step = max(1, -(-flat.shape[0] // _EVIDENCE_PIXELS))
    a = abundances[::step].astype(np.float64)
    scale = flat.shape[0] / a.shape[0]
    gram = scale * (a.T @ a)
    if a.shape[0] < 10 * k or not np.all(np.isfinite(gram)) or np.linalg.matrix_rank(gram) < k:
        return None
    weights = np.linalg.solve(gram, a.T)  # K x pixels: each spectrum's least-squares weights
    model = a @ spectra.T
    variance = gain * np.maximum(model, 0.0) + max(read_noise**2, 0.25 * gain)
    channel_variance = scale * ((weights**2) @ variance)  # K x channels
    worst = 0.0
    for j in range(k):
        norm = float(np.linalg.norm(spectra[:, j]))
        if norm <= 0:
            return None
        unit = spectra[:, j] / norm
        # Only the error across the spectrum turns it; along it, it rescales.
        across = float(channel_variance[j].sum() - channel_variance[j] @ unit**2)
        worst = max(worst, float(np.degrees(np.sqrt(max(across, 0.0)) / norm)))
    return worst


#: The warning's limits. The misfit and the closeness were set on
#: bench/accuracy/camera_bench.py's runs (seeds 0 to 7; measured again on
#: seeds 100 to 107), the evidence for blind spectra on the hard benchmark's
#: blind refined runs (bench/accuracy/run.py, seed 20) and camera_bench.py's
#: seeds 0 to 7 together (measured again on seeds 21 and 22 and 100 to 107):
#: a misfit beyond the noise of more than 2 degrees (4 for blind spectra:
#: there, misfits of 2 to 4 degrees come as often from spectra that vary from
#: pixel to pixel around right ones as from wrong ones), found spectra closer
#: than 4 degrees; for blind spectra, a standard error from the noise above
#: 0.35 degrees while the weakest component stands less than 3 x the noise
#: clear of it (blind corners drift by many times the standard error where
#: no pixel shows the weakest component clearly, and stay close to it where
#: some do), a weakest component less than 2 x the noise clear of it
#: whatever the error, or unconstrained abundances reaching 20 % of a
#: component's top below zero. (The dimness alone, the weakest component
#: under 4.7 x the noise, flagged 28 to 40 % of the right runs there; the
#: share of pixels outside the spectra's cone flags blind runs no better than
#: chance: reported, not warned on.)
WARN_MISFIT_DEGREES = 2.0
WARN_MISFIT_BLIND_DEGREES = 4.0
WARN_CLOSE_DEGREES = 4.0
WARN_SPECTRA_ERROR_DEGREES = 0.35
WARN_ERROR_WEAKEST_SNR = 3.0
WARN_WEAKEST_SNR = 2.0
WARN_NEGATIVE_DEPTH = 0.2


def fit_warning(summary: dict, spectra: np.ndarray, diagnostics: dict | None = None, blind: bool = False) -> str | None:
    """One line when the fit is poor, else None.

    ``blind``: spectra found blind, whose evidence in the data
    (``weakest_snr``, ``spectra_error_deg``, ``negative_depth`` in
    ``summary``) is weighed too."""
    reasons = []
    if summary.get("misfit_deg", 0.0) > (WARN_MISFIT_BLIND_DEGREES if blind else WARN_MISFIT_DEGREES):
        reasons.append(f"the fit misses the bright pixels by {summary['misfit_deg']:.1f} deg beyond their noise "
                       f"(residual {summary['bright_median']:.2f} x the noise)")
    closest = _closest_pair(spectra)
    if closest < WARN_CLOSE_DEGREES:
        reasons.append(f"two spectra are {closest:.1f} deg apart")
    weakest = summary.get("weakest_snr") if blind else None
    error = summary.get("spectra_error_deg") if blind else None
    if weakest is not None and weakest < WARN_WEAKEST_SNR:
        reasons.append(f"the weakest of the {spectra.shape[1]} components stands only {weakest:.1f} x the noise "
                       "clear of it, too little to pin blind spectra down")
    elif weakest is not None and error is not None and weakest < WARN_ERROR_WEAKEST_SNR \
            and error > WARN_SPECTRA_ERROR_DEGREES:
        reasons.append(f"the noise leaves a spectrum {error:.2f} deg uncertain with the weakest component only "
                       f"{weakest:.1f} x the noise: blind corners drift by many times that")
    depth = summary.get("negative_depth") if blind else None
    if depth is not None and depth > WARN_NEGATIVE_DEPTH:
        reasons.append(f"unconstrained abundances reach {100 * depth:.0f} % of a component's top below zero: "
                       "the spectra do not enclose the pixels")
    if not reasons:
        return None
    return "poor fit: " + "; ".join(reasons) + " (check the component count, the offset and the spectra)"


def peak_order(spectra: np.ndarray) -> np.ndarray:
    """Columns by the channel of their peak (the first largest value), ties in their order."""
    return np.argsort(np.argmax(spectra, axis=0), kind="stable")


def library_matches(spectra: np.ndarray, wavelengths, folder) -> list[dict]:
    """Each column's closest spectrum among the CSVs of ``folder`` (name, angle in degrees)."""
    from . import references

    import os

    names = sorted(n for n in os.listdir(folder) if n.lower().endswith(".csv"))
    candidates = []
    for name in names:
        try:
            ref = references.read_reference(os.path.join(folder, name))
            table = references.spectra_for([ref], wavelengths, spectra.shape[0])
        except (references.ReferenceError, ValueError):
            continue
        candidates.append((ref.name, table[:, 0]))
    matches = []
    for j in range(spectra.shape[1]):
        s = spectra[:, j]
        best = None
        for name, ref in candidates:
            cos = float(s @ ref / max(np.linalg.norm(s) * np.linalg.norm(ref), 1e-300))
            angle = float(np.degrees(np.arccos(np.clip(cos, -1, 1))))
            if best is None or angle < best["angle"]:
                best = {"name": name, "angle": angle}
        matches.append(best or {"name": None, "angle": None})
    return matches
