"""The accuracy benchmark's scoring: a wrong pairing or scale would make
every figure in docs/accuracy.md meaningless."""

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench" / "accuracy"))
import metrics  # noqa: E402
import scenarios  # noqa: E402


def at(*degrees):
    """Spectra (3 channels x K) at these angles in one plane, of different lengths."""
    radians = np.radians(degrees)
    return np.stack([np.cos(radians), np.sin(radians), np.zeros_like(radians)]) * np.arange(1, len(degrees) + 1)


def test_match_minimises_the_summed_angle_not_the_first_pair():
    # Pairing the closest pair first (10 degrees) would leave 65 for the other;
    # the best pairing costs 25 + 30.
    order, angles = metrics.match(at(10, -25), at(0, 40))
    assert order.tolist() == [1, 0]
    np.testing.assert_allclose(angles, [25, 30], atol=1e-9)


@pytest.mark.parametrize(
    "found, expected",
    [
        (at(0), [0, 90]),  # fewer found than true: the missing one counts 90
        (np.stack([[1.0, 0, 0], [0, 0, 0]], axis=1), [0, 90]),  # a spectrum of zeros points nowhere
    ],
)
def test_match_scores_missing_spectra_as_orthogonal(found, expected):
    order, angles = metrics.match(found, at(0, 60))
    np.testing.assert_allclose(angles, expected, atol=1e-9)
    assert order[1] == -1 or not found[:, order[1]].any()


def test_abundance_error_pairs_and_scales_before_comparing():
    rng = np.random.default_rng(1)
    truth = rng.uniform(0, 100, (50, 2))
    swapped = truth[:, ::-1] * [0.5, 7.0]
    assert metrics.abundance_error(swapped, truth, np.array([1, 0])) == pytest.approx(0, abs=1e-12)
    # A missing map counts in full, the other is exact.
    expected = np.linalg.norm(truth[:, 1]) / np.linalg.norm(truth)
    assert metrics.abundance_error(swapped, truth, np.array([1, -1])) == pytest.approx(expected)
    # The wrong pairing is not hidden by the scaling.
    assert metrics.abundance_error(swapped, truth, np.array([0, 1])) > 0.1


def test_resample_takes_band_means_with_zero_outside_the_curve():
    wavelengths = np.array([0.0, 1.0, 2.0, 3.0])
    # The second band [2, 4] is covered only up to 3.
    values = scenarios.resample(wavelengths, np.ones(4), edges=np.array([0.0, 2.0, 4.0]))
    np.testing.assert_allclose(values, [1.0, 0.5])
