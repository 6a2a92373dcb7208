"""Camera data: array layouts, offset and gain, 16-bit scale, 5 to 8 dyes, known plus free, the fit warning."""

import numpy as np
import pytest

import tolvaran

CHANNELS = 32


def _bands(k, channels=CHANNELS, width=2.2):
    c = np.arange(channels)[:, None]
    centres = np.linspace(3, channels - 4, k)[None, :]
    return np.exp(-0.5 * ((c - centres) / width) ** 2)


def _cube(spectra, side=64, photons=500, offset=0, seed=0, gain=1.0, read=2.0, top=4095):
    """Blobs of each component, photon and read noise, an offset, clipped to the camera's scale."""
    rng = np.random.default_rng(seed)
    k = spectra.shape[1]
    yy, xx = np.mgrid[0:side, 0:side]
    maps = np.zeros((side, side, k))
    for j in range(k):
        for _ in range(3):
            cy, cx = rng.uniform(0, side, 2)
            maps[..., j] += np.exp(-((yy - cy) ** 2 + (xx - cx) ** 2) / (2 * rng.uniform(4, 9) ** 2))
    maps /= maps.max(axis=(0, 1))
    counts = gain * rng.poisson(photons * maps @ spectra.T) + rng.normal(0, read, (side, side, spectra.shape[0]))
    cube = np.clip(np.rint(counts + offset), 0, top).astype(np.uint16)
    return cube, gain * photons * maps


def _angle(found, truth):
    unit = lambda m: m / np.linalg.norm(m, axis=0)  # noqa: E731
    cos = np.clip(unit(truth).T @ unit(found), -1, 1)
    return np.degrees(np.arccos(cos.max(axis=1))).max()


def test_layouts_are_named_or_refused():
    cube, _ = _cube(_bands(2))
    first = np.ascontiguousarray(np.moveaxis(cube, -1, 0))  # as tifffile reads a lambda stack
    with pytest.raises(ValueError, match="channel-first"):
        tolvaran.find_spectra(first, components=2)
    want = tolvaran.find_spectra(cube, components=2)
    for keywords in ({"channel_axis": 0}, {"axes": "CYX"}):
        np.testing.assert_array_equal(tolvaran.find_spectra(first, components=2, **keywords).spectra, want.spectra)
    wide = np.zeros((8, 8, 2000), np.uint16)
    with pytest.raises(ValueError, match="1024"):
        tolvaran.unmix(wide)
    with pytest.raises(ValueError, match="Y, X and C"):
        tolvaran.unmix(cube, axes="CXZ")


def test_unmix_solves_by_default_and_solves_nothing_only_by_name():
    cube, _ = _cube(_bands(3), photons=3000)
    assert tolvaran.unmix(cube, components=3).abundances.any()
    assert not tolvaran.unmix(cube, components=3, method="none").abundances.any()


def test_an_offset_free_cube_keeps_its_bits(sample_cubes):
    # The reference's calls (max_grey 4096, no offset) against the new defaults.
    _, cube = sample_cubes(3, 128, 128)
    new = tolvaran.unmix(cube, components=3, method="nnls")
    old = tolvaran.unmix(cube, components=3, method="nnls", max_grey=4096, offset=None)
    np.testing.assert_array_equal(new.abundances, old.abundances)
    assert new.detector["offset_mean"] == 0 and "nothing subtracted" in new.detector["offset_from"]
    flat = np.full((32, 32, CHANNELS), 9, np.uint16)
    assert tolvaran.find_spectra(flat, components=2).detector["offset_mean"] == 0


@pytest.mark.parametrize("how", ["auto", "number", "channels", "dark frame"])
def test_an_offset_is_taken_away(how):
    spectra = _bands(3)
    clean, truth = _cube(spectra, seed=3)
    rng = np.random.default_rng(9)
    dark = 100 + rng.normal(0, 4, clean.shape[:2]) if how == "dark frame" else np.full(clean.shape[:2], 100.0)
    cube = np.clip(clean + np.rint(dark)[..., None], 0, 4095).astype(np.uint16)
    offset = {"auto": "auto", "number": 100, "channels": [100] * CHANNELS, "dark frame": dark}[how]
    found = tolvaran.find_spectra(cube, components=3, threshold="auto", refine=True, offset=offset)
    base = tolvaran.find_spectra(clean, components=3, threshold="auto", refine=True, offset=None)
    assert _angle(found.spectra, spectra) < _angle(base.spectra, spectra) + 1.0
    ignored = tolvaran.find_spectra(cube, components=3, threshold="auto", refine=True, offset=None)
    assert _angle(ignored.spectra, spectra) > _angle(found.spectra, spectra) + 3.0
    if how == "auto":
        assert abs(found.detector["offset_mean"] - 100) < 3
    if how != "auto":
        # A bounded search sees every second line and column of the frame as of the cube.
        bounded = tolvaran.find_spectra(cube, components=3, threshold="auto", refine=True, offset=offset,
                                        search_pixels=1200)
        whole = np.rint(np.asarray(offset, float)).astype(np.int64)
        whole = whole[..., None] if whole.ndim == 2 else whole
        subtracted = np.clip(cube.astype(np.int64) - whole, 0, None).astype(np.uint16)
        np.testing.assert_array_equal(bounded.spectra, tolvaran.find_spectra(
            subtracted, components=3, threshold="auto", refine=True, offset=None, search_pixels=1200).spectra)
    solved = tolvaran.solve(cube, spectra, offset=offset)
    background = truth.sum(axis=-1) < 0.01 * truth.max()
    assert np.abs(solved[background]).mean() < 0.01 * truth.max()


def test_a_16_bit_camera_gets_its_scale():
    spectra = _bands(2)
    cube, _ = _cube(spectra, photons=20000, top=65535)
    assert cube.max() > 16384
    found = tolvaran.find_spectra(cube, components=2, threshold="auto", refine=True)
    assert found.detector["max_grey"] == 65536 and "16-bit" in found.detector["max_grey_from"]
    assert found.status == 0 and _angle(found.spectra, spectra) < 5


def test_gain_is_estimated_from_the_noise():
    cube, _ = _cube(_bands(3), gain=3.0, read=4.0, photons=800, side=96)
    d = tolvaran.find_spectra(cube, components=3).detector
    assert 2.7 < d["gain"] < 3.3 and 3.0 < d["read_noise"] < 5.0, d
    with pytest.raises(ValueError, match="gain"):
        tolvaran.find_spectra(cube, components=3, gain=-1)


@pytest.mark.parametrize("k", [5, 6])
def test_five_and_six_dyes(k):
    spectra = _bands(k)
    cube, truth = _cube(spectra, side=96, photons=800, seed=k)
    found = tolvaran.find_spectra(cube, components=k)
    assert found.status == 0 and found.components == k and found.diagnostics is not None
    assert _angle(found.spectra, spectra) < 6
    # Blind results come by peak channel.
    peaks = np.argmax(found.spectra, axis=0)
    assert list(peaks) == sorted(peaks)
    abundances = tolvaran.solve(cube, spectra)
    assert abundances.shape == (96, 96, k)
    assert np.abs(abundances - truth).mean() < 0.05 * truth.max()
    with pytest.raises(ValueError, match="2 to 4 spectra"):
        tolvaran.solve(cube, spectra, method="realtime")
    # unmix: the same search, the wide solve, and Tolvaran's conversion to 16 bits.
    run = tolvaran.unmix(np.clip(cube.astype(np.int64) + 100, 0, 65535).astype(np.uint16), components=k,
                         offset=100)
    assert run.status == 0 and run.components == k and run.abundances.dtype == np.uint16
    np.testing.assert_array_equal(run.spectra, found.spectra)
    np.testing.assert_array_equal(run.abundances, np.trunc(tolvaran.solve(cube, found.spectra)).astype(np.uint16))
    assert np.abs(run.abundances - truth).mean() < 0.05 * truth.max()
    assert run.residual is not None and run.detector["offset_mean"] == 100
    assert not tolvaran.unmix(cube, components=k, method="none").abundances.any()
    # A bound on the search's samples reaches the wide search too.
    bounded = tolvaran.unmix(cube, components=k, offset=None, search_pixels=2000)
    np.testing.assert_array_equal(
        bounded.spectra, tolvaran.find_spectra(cube, components=k, offset=None, search_pixels=2000).spectra)
    assert bounded.abundances.shape == (96, 96, k)
    for method in ("realtime", "weighted"):
        with pytest.raises(ValueError, match="lsq"):
            tolvaran.unmix(cube, components=k, method=method)


def test_three_known_and_one_free():
    spectra = _bands(4)
    cube, truth = _cube(spectra, side=96, photons=800, seed=11)
    known = spectra[:, [0, 2, 3]]
    found = tolvaran.find_spectra(cube, known=known, free=1, wavelengths=np.linspace(410, 700, CHANNELS))
    assert found.components == 4
    np.testing.assert_allclose(found.spectra[:, :3], known / known.max(axis=0))
    assert _angle(found.spectra[:, 3:], spectra[:, [1]]) < 5
    assert found.found[0]["component"] == 4 and found.found[0]["peak_nm"] is not None
    with pytest.raises(ValueError, match="known="):
        tolvaran.find_spectra(cube, components=2, free=1)


def test_three_known_dyes_beside_a_free_glow_keep_their_abundances():
    # A broad autofluorescence everywhere, brighter down the image, peaking
    # near the middle dye: left out, it inflates every dye; found free, each
    # dye's abundance where it is stays within 3 %.
    rng = np.random.default_rng(0)
    side = 96
    known = _bands(3)
    glow = np.exp(-0.5 * ((np.arange(CHANNELS)[:, None] - 14) / 7.0) ** 2)
    yy, xx = np.mgrid[0:side, 0:side]
    maps = np.zeros((side, side, 4))
    for j in range(3):
        for _ in range(3):
            cy, cx = rng.uniform(0, side, 2)
            maps[..., j] += np.exp(-((yy - cy) ** 2 + (xx - cx) ** 2) / (2 * rng.uniform(4, 9) ** 2))
    maps[..., :3] /= maps[..., :3].max(axis=(0, 1))
    maps[..., 3] = 0.3 + 0.5 * yy / side
    truth = 600 * maps
    counts = rng.poisson(truth @ np.concatenate([known, glow], axis=1).T) + rng.normal(0, 2, (side, side, CHANNELS))
    cube = np.clip(np.rint(counts + 100), 0, 4095).astype(np.uint16)
    where = [truth[..., j] >= 0.2 * truth[..., j].max() for j in range(3)]

    def errors(abundances):
        return [abundances[..., j][w].sum() / truth[..., j][w].sum() - 1 for j, w in enumerate(where)]

    found = tolvaran.find_spectra(cube, known=known, free=1)
    assert _angle(found.spectra[:, 3:], glow) < 3
    assert np.all(np.abs(errors(tolvaran.solve(cube, found.spectra))) < 0.03)
    assert np.all(np.array(errors(tolvaran.solve(cube, known))) > 0.10)


@pytest.mark.parametrize("seed", [0, 2, 4])
def test_a_free_glow_overlapping_a_known_dye_leaves_its_total(seed):
    # A broad glow everywhere, overlapping the first dye as riboflavin does
    # EGFP, at 300 photons through a gain of 2: the two abundances read from
    # the same channels have correlated noise, which tilted the line of the
    # dye-free pixels (5 % of the first dye lost). Totals by least squares.
    side = 80
    rng = np.random.default_rng(seed)
    channel = np.arange(CHANNELS)[:, None]
    spectra = np.exp(-0.5 * ((channel - np.array([9, 17, 26, 12])) / np.array([3.0, 3.0, 3.0, 5.0])) ** 2)
    yy, xx = np.mgrid[0:side, 0:side]
    maps = np.zeros((side, side, 4))
    for j in range(4):
        for _ in range(4):
            cy, cx = rng.uniform(0, side, 2)
            height, r = rng.uniform(0.4, 1), rng.uniform(4, 10)
            maps[..., j] += height * np.exp(-((yy - cy) ** 2 + (xx - cx) ** 2) / (2 * r * r))
    maps /= maps.max(axis=(0, 1))
    maps[..., 3] = 0.3 + 0.7 * (yy / side) * maps[..., 3]
    truth = 600 * maps
    counts = 2 * rng.poisson(truth / 2 @ spectra.T) + rng.normal(0, 3, (side, side, CHANNELS))
    cube = np.clip(np.rint(counts + 100), 0, 4095).astype(np.uint16)
    found = tolvaran.find_spectra(cube, known=spectra[:, :3], free=1, residual=False)
    totals = tolvaran.solve(cube, found.spectra, method="lsq")
    for j in range(3):
        where = truth[..., j] >= 0.2 * truth[..., j].max()
        assert abs(totals[..., j][where].sum() / truth[..., j][where].sum() - 1) < 0.03, j


def test_a_poor_fit_is_flagged_and_a_good_one_is_not():
    spectra = _bands(3)
    cube, _ = _cube(spectra, side=64, photons=800, seed=5)
    good = tolvaran.solve(cube, spectra, full=True)
    assert good.warning is None, good.warning
    assert 0.7 < good.residual_summary["median"] < 1.3
    assert good.residual.shape == (64, 64) and good.residual.dtype == np.float32
    # One dye left out: its pixels are not explained.
    poor = tolvaran.solve(cube, spectra[:, :2], full=True)
    assert poor.warning is not None and poor.warning.startswith("poor fit")
    assert poor.residual_summary["p99"] > 3


@pytest.mark.parametrize("photons, seed, flagged", [(8, 1, True), (8, 2, True), (800, 1, False), (800, 2, False)])
def test_blind_spectra_the_data_cannot_pin_down_are_flagged(photons, seed, flagged):
    # Three broad, overlapping bands: bright, the search finds them within a
    # degree; so dim that the weakest barely clears the noise, several off.
    spectra = _bands(3, width=3.0)
    cube, _ = _cube(spectra, photons=photons, seed=seed, offset=100)
    found = tolvaran.find_spectra(cube, components=3, threshold="auto", refine=True)
    assert (_angle(found.spectra, spectra) > 5) == flagged  # the fixture is what it claims
    assert (found.warning is not None) == flagged, found.warning
    if flagged:
        assert "weakest" in found.warning


def test_spectra_inside_the_pixels_cone_leave_negative_abundances():
    from tolvaran import camera

    spectra = _bands(3)
    cube, _ = _cube(spectra, photons=800, seed=4)
    inside = spectra @ np.array([[0.7, 0.15, 0.15], [0.15, 0.7, 0.15], [0.15, 0.15, 0.7]])  # each a mix of the others
    right = camera.blind_evidence(cube, spectra, 1.0, 2.0)
    wrong = camera.blind_evidence(cube, inside, 1.0, 2.0)
    assert right["negative_depth"] < camera.WARN_NEGATIVE_DEPTH < wrong["negative_depth"]
    assert right["weakest_snr"] > camera.WARN_WEAKEST_SNR
    assert "below zero" in camera.fit_warning({**wrong, "misfit_deg": 0.0}, inside, blind=True)
    assert camera.fit_warning({**wrong, "misfit_deg": 0.0}, inside) is None  # known spectra: not theirs to doubt


@pytest.mark.parametrize("weakest, error, reason", [
    (4.0, 0.2, None),  # dim, but enough pixels show each component to pin its spectrum: no alarm
    (4.0, 0.9, None),  # uncertain spectra, but the weakest component well clear of the noise
    (2.5, 0.6, "uncertain"),  # uncertain and barely clear of the noise: blind corners drift
    (1.5, 0.1, "weakest"),  # hardly above the noise at all
])
def test_blind_evidence_weighs_the_spectra_error_with_the_dimness(weakest, error, reason):
    from tolvaran import camera

    spectra = _bands(3)
    summary = {"misfit_deg": 0.0, "weakest_snr": weakest, "spectra_error_deg": error, "negative_depth": 0.0}
    warning = camera.fit_warning(summary, spectra, blind=True)
    assert (warning is None) == (reason is None), warning
    if reason:
        assert reason in warning and "\n" not in warning
    assert camera.fit_warning(summary, spectra) is None  # known spectra: not theirs to doubt


def test_the_spectra_error_falls_with_the_pixels_and_the_light():
    from tolvaran import camera

    spectra = _bands(3, width=3.0)
    cube, truth = _cube(spectra, photons=30, seed=3)
    bright, bright_truth = _cube(spectra, photons=300, seed=3)
    error = camera.blind_evidence(cube, spectra, 1.0, 2.0, truth)["spectra_error_deg"]
    # The same scene four times over: four times the pixels showing each component halve it.
    tiled = camera.blind_evidence(np.tile(cube, (2, 2, 1)), spectra, 1.0, 2.0, np.tile(truth, (2, 2, 1)))
    assert tiled["spectra_error_deg"] == pytest.approx(error / 2, rel=0.05)
    # Ten times the light: at least sqrt(10) less (photon noise), at most 10 (read noise alone).
    lit = camera.blind_evidence(bright, spectra, 1.0, 2.0, bright_truth)["spectra_error_deg"]
    assert 3.0 < error / lit < 10.0


def _stack(path, cube, wavelengths):
    import tifffile

    tifffile.imwrite(path, np.moveaxis(cube, -1, 0), ome=True, photometric="minisblack",
                     metadata={"axes": "CYX", "Channel": {"EmissionWavelength": [float(w) for w in wavelengths]}})
    return path


def test_the_stack_command_line_takes_the_detector_and_known_plus_free(tmp_path, cli):
    import json

    import tifffile

    from tolvaran import io as stackio

    wavelengths = np.linspace(410, 700, CHANNELS)
    spectra = _bands(3)
    clean, _ = _cube(spectra, side=64, photons=800, seed=2)
    dark = np.full(clean.shape[:2], 100, np.uint16)
    dark[::7] += 5  # a fixed pattern the dark frame carries and no single offset does
    cube = (clean + dark[..., None]).astype(np.uint16)
    stack = _stack(tmp_path / "s.ome.tif", cube, wavelengths)
    tifffile.imwrite(tmp_path / "dark.tif", dark)
    library = tmp_path / "library"
    library.mkdir()
    # The bands as measured curves, every nanometre: the stack's channels are their means over each band.
    fine = np.arange(400.0, 711.0)
    position = (fine - wavelengths[0]) / (wavelengths[1] - wavelengths[0])
    centres = np.linspace(3, CHANNELS - 4, 3)
    for j, name in enumerate(["first", "second", "third"]):
        curve = np.exp(-0.5 * ((position - centres[j]) / 2.2) ** 2)
        (library / f"{name}.csv").write_text("".join(f"{w:.0f},{v:.6f}\n" for w, v in zip(fine, curve)))
    out = tmp_path / "o.ome.tif"
    status, stdout, stderr = cli("unmix", stack, "--spectra", library / "first.csv", library / "third.csv",
                                 "--free", 1, "--library", library, "--dark", tmp_path / "dark.tif", "--out", out)
    assert (status, stderr) == (0, ""), stderr
    assert "found component 3" in stdout and "closest second" in stdout
    record = json.loads(stackio.provenance_path(out).read_text())
    assert record["found"][0]["closest"] == "second" and record["found"][0]["closest_angle"] < 5
    assert record["detector"]["offset_from"] == "given: a dark frame"
    assert record["parameters"]["dark"] == str(tmp_path / "dark.tif")
    residual = tifffile.imread(record["residual"]["path"])
    assert residual.shape == (64, 64) and residual.dtype == np.float32
    assert 0.7 < record["residual"]["median"] < 1.5 and record["warning"] is None
    result = stackio.read_result(out)
    assert result.names[0].startswith("first") and result.names[2].startswith("second-like")
    # Without the offset the same run is a poor fit, and says so.
    status, stdout, _ = cli("solve", stack, "--spectra", *[library / f"{n}.csv" for n in ("first", "second", "third")],
                            "--offset", "none", "--out", tmp_path / "raw.ome.tif")
    assert status == 0 and "warning: poor fit" in stdout


def test_the_cheap_dark_pixel_picks_match_the_full_sorts():
    # The offset estimate's shortcuts must pick what a stable sort and a percentile would:
    # ties among the darkest and values right at the pedestal's floor are where they could slip.
    from tolvaran import camera

    rng = np.random.default_rng(3)
    for _ in range(20):
        n = int(rng.integers(1, 3000))
        totals = rng.integers(0, 6, n)  # many ties
        for count in (1, n // 50 + 1, n, n + 5):
            want = np.sort(np.argsort(totals, kind="stable")[:count])
            np.testing.assert_array_equal(camera._smallest(totals, count), want)
        sample = rng.integers(0, 9, (n, 7)).astype(np.uint16)
        np.testing.assert_array_equal(camera._low_percentile_at_least(sample, 0.1, 5.0),
                                      np.percentile(sample, 0.1, axis=0) >= 5.0)
        # Mostly at or above the floor, with about as many values below it as the percentile's place.
        sample = rng.integers(5, 9, (n, 7)).astype(np.uint16)
        place = int(0.001 * (n - 1))
        for column, low in enumerate(range(max(place - 2, 0), place + 5)):
            sample[rng.permutation(n)[:min(low, n)], column] = rng.integers(0, 5)
        np.testing.assert_array_equal(camera._low_percentile_at_least(sample, 0.1, 5.0),
                                      np.percentile(sample, 0.1, axis=0) >= 5.0)


def test_the_engines_dark_scan_gives_numpy_s_estimates():
    # The engine's pass (C-contiguous cubes) and numpy's own (any other layout) must give the same
    # offset, spread picks and grey scale to the bit: ties, values at the floor, one or odd channels,
    # a pedestal and none, and cubes large enough to be sampled.
    from tolvaran import camera

    rng = np.random.default_rng(11)
    shapes = [(1, 1, 1), (2, 3, 1), (5, 7, 2), (31, 17, 13), (3, 1027, 9), (300, 301, 3)]
    for shape in shapes:
        for kind in ("ties", "pedestal", "wide", "sparse"):
            if kind == "ties":
                cube = rng.integers(0, 6, shape)
            elif kind == "pedestal":
                cube = 100 + rng.poisson(3, shape) + (rng.random(shape) < 0.1) * rng.integers(0, 4000, shape)
            elif kind == "wide":
                cube = rng.integers(0, 65536, shape)
            else:
                cube = 5 + rng.poisson(0.3, shape) + (rng.random(shape[:2])[..., None] < 0.02) * 300
            cube = cube.astype(np.uint16)
            spaced = np.zeros(shape[:2] + (2 * shape[2],), np.uint16)
            spaced[..., ::2] = cube
            other = spaced[..., ::2]  # the same values, not contiguous: numpy's passes
            assert camera.dark_scan(cube) is not None
            assert camera.dark_scan(other) is None or shape[2] == 1
            fast, slow = camera.estimate_offset(cube), camera.estimate_offset(other)
            assert fast[0].tobytes() == slow[0].tobytes() and fast[1] == slow[1], (shape, kind)
            scan = camera.dark_scan(cube)
            assert camera.auto_max_grey(cube, scan) == camera.auto_max_grey(cube)
            np.testing.assert_array_equal(camera._dark_pixels(cube, scan)[0], camera._dark_pixels(other)[0])
