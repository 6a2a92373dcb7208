"""Scores of found spectra and abundances against the truth."""

import numpy as np
from scipy.optimize import linear_sum_assignment


def angles(found, truth):
    """Angle in degrees between every found (column) and every true spectrum: K_found x K_truth."""
    found = np.asarray(found, dtype=np.float64)
    truth = np.asarray(truth, dtype=np.float64)
    norms = np.linalg.norm(found, axis=0)[:, None] * np.linalg.norm(truth, axis=0)[None, :]
    with np.errstate(invalid="ignore", divide="ignore"):
        cosines = (found.T @ truth) / norms
    # A spectrum of zeros points nowhere: as far off as an orthogonal one.
    cosines = np.where(norms > 0, cosines, 0.0)
    return np.degrees(np.arccos(np.clip(cosines, -1.0, 1.0)))


def match(found, truth):
    """The pairing of found to true spectra with the smallest summed angle.

    Returns (order, angles): found[:, order[k]] is matched to truth[:, k] and
    angles[k] is their angle. A true spectrum left without a partner (fewer
    found than true) gets order -1 and 90 degrees.
    """
    table = angles(found, truth)
    rows, cols = linear_sum_assignment(table)
    k = table.shape[1]
    order = np.full(k, -1)
    result = np.full(k, 90.0)
    order[cols] = rows
    result[cols] = table[rows, cols]
    return order, result


def abundance_error(found, truth, order):
    """Relative RMS error of matched abundances (pixels x K), each found map
    scaled by its least-squares factor first (spectra carry any scale)."""
    found = np.asarray(found, dtype=np.float64)
    truth = np.asarray(truth, dtype=np.float64)
    squared = 0.0
    for k, index in enumerate(order):
        want = truth[:, k]
        if index < 0:
            squared += want @ want
            continue
        have = found[:, index]
        power = have @ have
        scale = (have @ want) / power if power > 0 else 0.0
        squared += np.sum((scale * have - want) ** 2)
    return float(np.sqrt(squared / np.sum(truth**2)))
