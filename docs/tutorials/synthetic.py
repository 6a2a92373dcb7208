"""Synthetic lambda stacks for the tutorials: emission-like spectra, smooth abundance maps, shot noise.

The dyes are made up (skewed bells with a red tail at these peaks), so the tutorials need no data files.
"""

import numpy as np

WAVELENGTHS = 410.0 + 9.0 * np.arange(32)  # nm, 32 channels
DYES = {"blue-dye": 460.0, "green-dye": 520.0, "red-dye": 610.0}
PIXEL_UM = 0.1


def emission(peak, wavelengths=WAVELENGTHS):
    """An emission-like curve: a fast rise, a longer red tail, peak 1."""
    x = wavelengths - peak
    curve = np.where(x < 0, np.exp(-0.5 * (x / 15.0) ** 2), np.exp(-0.5 * (x / 32.0) ** 2))
    return curve / curve.max()


def spectra():
    """channels x 3, one column per dye of DYES."""
    return np.stack([emission(p) for p in DYES.values()], axis=1)


def abundances(height=128, width=160, shift=0.0):
    """height x width x 3: a blob per dye, mixed where they overlap; shift moves the blobs (for a time series)."""
    y, x = np.mgrid[0:height, 0:width] / np.array([height, width])[:, None, None]
    blobs = []
    for i, (cy, cx) in enumerate([(0.3, 0.25), (0.35, 0.7), (0.72, 0.45)]):
        cx = cx + shift * (1 if i % 2 == 0 else -1)
        blobs.append(np.exp(-((y - cy) ** 2 + (x - cx) ** 2) / (2 * 0.1 ** 2)))
    maps = np.stack(blobs, axis=-1)
    return 1500.0 * maps


def stack(truth, rng):
    """The lambda stack (height x width x channels, uint16) of abundances truth, with a dark offset and shot noise."""
    mean = truth @ spectra().T + 5.0
    return np.clip(rng.poisson(mean), 0, 4095).astype(np.uint16)


def angles(found, true):
    """Degrees between each true spectrum and the found one closest to it."""
    f = found / np.linalg.norm(found, axis=0)
    t = true / np.linalg.norm(true, axis=0)
    return np.degrees(np.arccos(np.clip((t.T @ f).max(axis=1), -1, 1)))
