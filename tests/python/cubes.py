"""Cubes the cluster tests share."""

import numpy as np


def mixed_cube(height, width, k, seed):
    """Gaussian-peaked spectra mixed with gamma abundances, read noise added: a cube every search can take."""
    rng = np.random.default_rng(seed)
    channel = np.arange(32)
    spectra = np.stack([np.exp(-0.5 * ((channel - (i + 0.5) * 32 / k) / 4.0) ** 2) for i in range(k)], axis=1)
    values = rng.gamma(0.6, 1.0, size=(height, width, k)) * 600 @ spectra.T + rng.normal(0, 8, (height, width, 32))
    return np.clip(values + 20, 0, 4000).astype(np.uint16)
