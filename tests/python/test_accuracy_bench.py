"""The accuracy benchmark's generator and scoring: a camera model that is off,
a truth that does not match its cube or a wrong pairing would make every
figure in docs/accuracy.md meaningless."""

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench" / "accuracy"))
import metrics  # noqa: E402
import peers  # noqa: E402
import run  # noqa: E402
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


def made(tmp_path, **fields):
    fields = {"dyes": ["dapi", "alexa488", "alexa594"], "photons": 200.0, "channels": 32, "size": 64, **fields}
    return scenarios.make(scenarios.Scenario("test", 1, 5, **fields), tmp_path)  # an empty folder: stand-ins


@pytest.mark.parametrize("camera", list(scenarios.CAMERAS))
def test_camera_gives_offset_gain_and_the_stated_photons(tmp_path, camera):
    s = made(tmp_path, camera=camera, photons=300.0)
    model = scenarios.CAMERAS[camera]
    clean = s.abundances.reshape(-1, s.k) @ s.spectra.T
    assert clean.max() == pytest.approx(300.0)
    # The dark strip is offset plus read noise; the rest is gain times photons above it.
    dark = s.cube[-12:].astype(float)
    assert dark.mean() == pytest.approx(model["offset"], abs=1.0)
    assert dark.std() == pytest.approx(np.hypot(model["gain"] * model["read_noise"], model["pattern"]), rel=0.15)
    signal = (s.cube - np.rint(s.offset)[:, :, None]).reshape(-1, s.channels)  # before the clipping at 0
    assert signal.sum() == pytest.approx(model["gain"] * clean.sum(), rel=0.01)
    assert s.cube.max() < 2 ** model["bits"]
    # Shot noise scales with the gain: a bright value's variance over its mean is about the gain.
    bright = clean > 100
    residual = signal[bright] - model["gain"] * clean[bright]
    ratio = np.sum(residual**2) / np.sum(model["gain"] * clean[bright])
    assert model["gain"] * 0.95 < ratio < model["gain"] * 1.2


@pytest.mark.parametrize("purity", [None, 0.5, 0.75])
def test_shares_have_pure_patches_or_none_purer_than_asked(tmp_path, purity):
    s = made(tmp_path, purity=purity)
    amounts = s.abundances[:-12].reshape(-1, s.k)
    shares = amounts / amounts.sum(axis=1, keepdims=True)
    if purity is None:
        for j in range(s.k):
            assert np.sum(shares[:, j] > 1 - 1e-12) >= 144  # its 12 x 12 patch
    else:
        assert shares.max() <= purity + 1e-9
        assert shares.max() > purity - 0.05  # and close to it somewhere


def test_variability_moves_each_pixels_spectrum(tmp_path):
    def spread(shift):
        s = made(tmp_path, photons=20000.0, shift_nm=shift, camera="16-bit")
        patch = s.offset_subtracted()[4:16, 8:20].reshape(-1, s.channels).astype(float)  # the first pure patch
        return metrics.angles(patch.T, s.spectra[:, :1]).ravel()

    still, moved = spread(0.0), spread(2.0)
    assert np.median(still) < 1.0  # shot noise only
    assert np.median(moved) > 3 * np.median(still)


def test_measured_curves_are_used_where_the_folder_has_them(tmp_path):
    nm = np.arange(400, 701)
    flat = np.column_stack([nm, np.ones(len(nm))])
    np.savetxt(tmp_path / "dapi_em.csv", flat, delimiter=",", header="wavelength_nm,emission", comments="")
    s = made(tmp_path)
    assert np.all(s.spectra[:, 0] > 0.99)  # the flat file, not the stand-in
    assert s.spectra[:, 1].min() < 0.01  # alexa488: the stand-in
    assert scenarios.real_curves(tmp_path) == ["dapi"]


def test_a_peer_finds_bright_pure_spectra_and_the_offset_hurts(tmp_path):
    # Generator and metric together: on a bright cube with pure patches the
    # pixel picker lands on the true spectra, and only once the offset is off.
    s = made(tmp_path, photons=3000.0, camera="16-bit")
    for cube, limit in ((s.offset_subtracted(), 3.0), (s.cube, None)):
        pixels = cube.reshape(-1, s.channels).astype(float)
        _, angles = metrics.match(pixels[peers.vca(pixels, s.k)].T, s.spectra)
        if limit:
            assert angles.max() < limit
        else:
            assert angles.mean() > 10


def test_peers_recover_a_noise_free_simplex():
    rng = np.random.default_rng(3)
    truth = np.abs(rng.standard_normal((20, 3))) + np.eye(20, 3) * 3
    shares = rng.dirichlet([0.5] * 3, 3000)
    shares[:3] = np.eye(3)
    pixels = shares @ truth.T * rng.uniform(50, 100, (3000, 1))
    for search in (peers.sisal, peers.minvol_nmf, lambda p, k: p[peers.nfindr(p, k)].T):
        _, angles = metrics.match(search(pixels, 3), truth)
        assert angles.max() < 2.0


def test_quick_run_reports_every_family_and_method(tmp_path):
    pytest.importorskip("tolvaran")
    out = tmp_path / "accuracy.md"
    records = run.main(["--quick", "--out", str(out), "--spectra", str(tmp_path / "none")])
    text = out.read_text()
    families = {r["family"] for r in records}
    assert families >= set(scenarios.FAMILIES) - {"real image"}
    for name in run.NAMES:
        assert name in text
    assert "1 thread (s)" in text and "÷ refined" in text and run.OURS_DEFAULTS in text
    for r in records:
        assert len(r["angles"]) == len(run.NAMES) * len(run.VARIANTS)
        for key, angles in r["angles"].items():
            assert len(angles) == r["k"] and all(0 <= a <= 90 for a in angles)
        # The refined search and the count take 2 to 8 components, the fixed search 2 to 4.
        assert f"{run.OURS_REFINED}|raw" not in r["failed"] and isinstance(r["count"]["raw"], int)
        assert ("components, not" in r["failed"].get("fixed, threshold 0.1 (ours)|raw", "")) == (r["k"] > 4)
        assert set(r["warning"]) == set(run.VARIANTS)
    # The warning's rates per family and the camera benchmark's figures are there, with their counts.
    warning = text.split("## The fit warning on these cubes")[1].split("\n## ")[0]
    assert "| all | " in warning and all(f"| {f} |" in warning for f in families)
    camera = text.split("## Camera data")[1].split("\n## ")[0]
    parts = ("Offset and dark frame", "5 to 8 dyes", "Three known dyes plus one free", "The fit warning on its own")
    for part in parts:
        assert f"### {part}" in camera
    assert "| 8 dim |" in camera and "| with free |" in camera and "| offset ignored |" in camera


def test_raw_runs_pass_offset_auto_once_the_package_takes_it(monkeypatch):
    tolvaran = pytest.importorskip("tolvaran")
    seen = {}

    def with_offset(cube, components=2, max_grey=4096, threshold=0.1, gaussian=0.0, spectral_filter=1, refine=False,
                    offset=None):
        seen["offset"] = offset
        return tolvaran.UnmixResult(0, components, np.eye(cube.shape[2], components) + 0.1, None, "")

    monkeypatch.setattr(tolvaran, "find_spectra", with_offset)
    cube = np.ones((8, 8, 6), dtype=np.uint16)
    for raw, expected in ((True, "auto"), (False, None)):
        seen.clear()
        run.ours(True, "auto")(cube, 2, 4096, raw)
        assert seen["offset"] == expected
