"""The refined search: automatic threshold and count, refinement, diagnostics."""

import json

import numpy as np
import pytest
import tifffile

import tolvaran
from tolvaran import io as stackio

DIAGNOSTICS = {"threshold", "residual_to_noise", "negative_fraction", "fixed_found", "angles_to_fixed",
               "residual_by_count", "iterations", "summary"}


def _ome_stack(path, cube):
    tifffile.imwrite(path, np.moveaxis(cube, -1, 0), ome=True, photometric="minisblack", metadata={"axes": "CYX"})
    return path


def test_defaults_keep_the_fixed_search(sample_cubes):
    _, cube = sample_cubes(3, 128, 128)
    plain = tolvaran.find_spectra(cube, components=3)
    assert plain.diagnostics is None and plain.fixed_spectra is None
    fixed = tolvaran.find_spectra(cube, components=3, threshold=0.1, refine=False)
    np.testing.assert_array_equal(fixed.spectra, plain.spectra)


@pytest.mark.parametrize("k", [2, 3, 4])
def test_refined_spectra_and_their_diagnostics(sample_cubes, k):
    _, cube = sample_cubes(k, 128, 128)
    found = tolvaran.find_spectra(cube, components=k, threshold="auto", refine=True)
    assert found.status == 0 and found.components == k
    assert found.spectra.shape == (32, k)
    np.testing.assert_array_equal(found.spectra.max(axis=0), np.ones(k))
    assert found.spectra.min() >= 0
    d = found.diagnostics
    assert set(d) == DIAGNOSTICS
    assert d["fixed_found"] and len(d["angles_to_fixed"]) == k
    assert 0 < d["threshold"] < 1 and 0 <= d["negative_fraction"] <= 1
    # The sample cube is a clean mixture: the fit leaves about the noise.
    assert 0.5 < d["residual_to_noise"] < 2
    assert d["summary"].startswith(f"refined: {k} components, threshold") and "(auto)" in d["summary"]
    # The same cube again: the same bits.
    again = tolvaran.find_spectra(cube, components=k, threshold="auto", refine=True)
    np.testing.assert_array_equal(again.spectra, found.spectra)
    assert again.diagnostics == d


@pytest.mark.parametrize("k", [2, 3, 4])
def test_automatic_count(sample_cubes, k):
    _, cube = sample_cubes(k, 128, 128)
    found = tolvaran.find_spectra(cube, components="auto", threshold="auto", refine=True)
    assert found.components == k, found.diagnostics["summary"]
    assert len(found.diagnostics["residual_by_count"]) == 7  # 2 to 8
    assert found.spectra.shape == (32, k)


def test_a_dim_cube_needs_the_automatic_threshold(sample_cubes):
    _, cube = sample_cubes(2, 128, 128)
    dim = (cube // 40).astype(np.uint16)
    fixed = tolvaran.find_spectra(dim, components=2)
    assert fixed.status == -1 or not np.all(fixed.spectra.any(axis=0))
    automatic = tolvaran.find_spectra(dim, components=2, threshold="auto")
    assert automatic.status == 0 and automatic.diagnostics["fixed_found"]
    assert automatic.diagnostics["threshold"] < 0.1


@pytest.mark.parametrize(
    "arguments, words",
    [
        ({"components": "many"}, 'components must be a number or "auto"'),
        ({"threshold": "high", "refine": True}, 'threshold must be a number or "auto"'),
        ({"components": 9, "refine": True}, "number of components must be 2 to 8"),
        ({"components": 1, "refine": True}, "number of components must be 2 to 8"),
    ],
)
def test_arguments_it_cannot_take(sample_cubes, arguments, words):
    _, cube = sample_cubes(2, 128, 128)
    with pytest.raises(ValueError, match=words):
        tolvaran.find_spectra(cube, **arguments)


def test_cli_writes_the_diagnostics(tmp_path, sample_cubes, cli):
    _, cube = sample_cubes(3, 128, 128)
    stack = _ome_stack(tmp_path / "lambda.ome.tif", cube)
    out = tmp_path / "refined.ome.tif"
    status, stdout, stderr = cli("unmix", stack, "--components", "auto", "--threshold", "auto", "--refine",
                                 "--out", out)
    assert (status, stderr) == (0, "")
    found = tolvaran.find_spectra(cube, components="auto", threshold="auto", refine=True)
    assert found.diagnostics["summary"] in stdout.splitlines()
    provenance = json.loads(stackio.provenance_path(out).read_text())
    assert provenance["diagnostics"] == json.loads(json.dumps(found.diagnostics))
    assert provenance["parameters"]["components"] == "auto" and provenance["parameters"]["refine"] is True
    assert provenance["spectra"] == found.spectra.tolist()

    plain = tmp_path / "plain.ome.tif"
    assert cli("unmix", stack, "--components", 3, "--out", plain)[0] == 0
    assert "diagnostics" not in json.loads(stackio.provenance_path(plain).read_text())


def test_cli_refuses_auto_per_plane(tmp_path, sample_cubes, cli):
    _, cube = sample_cubes(2, 128, 128)
    stack = _ome_stack(tmp_path / "lambda.ome.tif", cube)
    status, _, stderr = cli("unmix", stack, "--components", "auto", "--per-plane", "--out", tmp_path / "o.ome.tif")
    assert status == 1 and "--per-plane needs --components 2 to 8" in stderr


def _camera_frame(peaks_and_widths, photons, seed=5, size=96, channels=32):
    """A raw camera frame: each dye's abundance a smooth map of its own, Poisson
    photons, read noise of 2 counts and an offset of 100 counts that each
    pixel moves by a fixed pattern of 3 counts, the same in every channel."""
    rng = np.random.default_rng(seed)
    channel = np.arange(channels)
    spectra = np.stack([np.exp(-0.5 * ((channel - p) / w) ** 2) for p, w in peaks_and_widths], axis=1)
    y, x = np.mgrid[0:size, 0:size] / size
    maps = []
    for _ in peaks_and_widths:
        field = sum(np.cos(2 * np.pi * (rng.integers(-3, 4) * x + rng.integers(1, 4) * y) + rng.uniform(0, 2 * np.pi))
                    for _ in range(3))
        maps.append((field - field.min()) / np.ptp(field))
    clean = photons * np.stack(maps, axis=-1) @ spectra.T
    pattern = 100 + rng.normal(0, 3, (size, size, 1))
    raw = rng.poisson(clean) + rng.normal(0, 2, clean.shape) + pattern
    return np.clip(np.rint(raw), 0, 4095).astype(np.uint16)


@pytest.mark.parametrize("dyes, photons", [
    ([(8, 2.5), (22, 2.5)], 80),  # the offset's fixed pattern is no dye
    ([(9, 2.5), (9, 4.0), (24, 2.5)], 120),  # one peak, two widths: still two dyes
    ([(3, 1.8), (9, 1.8), (15, 1.8), (21, 1.8), (27, 1.8)], 150),
    ([(2, 1.5), (7, 1.5), (12, 1.5), (17, 1.5), (22, 1.5), (27, 1.5)], 200),
])
def test_automatic_count_of_raw_camera_frames(tmp_path, cli, dyes, photons):
    frame = _camera_frame(dyes, photons)
    found = tolvaran.find_spectra(frame, components="auto", threshold="auto", refine=True, residual=False)
    assert found.components == len(dyes), found.diagnostics["summary"]
    # The stack command line counts the same.
    stack = _ome_stack(tmp_path / "lambda.ome.tif", frame)
    out = tmp_path / "found.ome.tif"
    status, _, stderr = cli("unmix", stack, "--components", "auto", "--threshold", "auto", "--refine", "--out", out)
    assert (status, stderr) == (0, ""), stderr
    assert len(json.loads(stackio.provenance_path(out).read_text())["components"]) == len(dyes)
