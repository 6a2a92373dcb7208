"""python3 -m tolvaran: stacks in, OME-TIFF results and provenance out."""

import hashlib
import json

import numpy as np
import pytest
import tifffile

import tolvaran
from tolvaran import io as stackio
from tolvaran import references

WAVELENGTHS = 410.0 + 9.0 * np.arange(32)


def _ome_stack(path, planes, axes="CYX", wavelengths=WAVELENGTHS):
    """Writes cubes (..., H, W, C) as an OME-TIFF with the channels last but two."""
    data = np.moveaxis(planes, -1, -3)
    channel = {} if wavelengths is None else {"EmissionWavelength": [float(w) for w in wavelengths]}
    tifffile.imwrite(path, data, ome=True, photometric="minisblack", metadata={"axes": axes, "Channel": channel})
    return path


def test_unmix_round_trip_with_wavelengths(tmp_path, sample_cubes, cli):
    _, cube = sample_cubes(3, 128, 128)
    stack = _ome_stack(tmp_path / "lambda.ome.tif", cube)
    out = tmp_path / "result.ome.tif"

    status, stdout, stderr = cli("unmix", stack, "--components", 3, "--method", "nnls", "--out", out)

    assert (status, stderr) == (0, "")
    assert str(out) in stdout
    found = tolvaran.find_spectra(cube, 3)
    result = stackio.read_result(out)
    np.testing.assert_array_equal(result.spectra, found.spectra)
    np.testing.assert_array_equal(result.wavelengths, WAVELENGTHS)
    peaks = WAVELENGTHS[np.argmax(found.spectra, axis=0)]
    assert result.names == [f"{p:g} nm" for p in peaks]
    assert result.peaks == list(peaks)
    assert result.axes == "CYX" and result.abundances.dtype == np.float32
    expected = tolvaran.solve(cube, found.spectra, "nnls").astype(np.float32)
    np.testing.assert_array_equal(result.abundances, expected.transpose(2, 0, 1))

    provenance = json.loads(stackio.provenance_path(out).read_text())
    assert provenance["input"]["sha256"] == hashlib.sha256(stack.read_bytes()).hexdigest()
    assert provenance["tolvaran"] == tolvaran.__version__
    assert provenance["build"] == tolvaran.__build__
    assert provenance["parameters"]["components"] == 3 and provenance["parameters"]["method_number"] == 2
    assert provenance["spectra"] == found.spectra.tolist()
    assert provenance["wavelengths"] == WAVELENGTHS.tolist()
    assert provenance["messages"] == found.messages
    assert provenance["seconds"] >= 0


def test_series_found_once_and_solved_plane_by_plane(tmp_path, sample_cubes, cli):
    _, cube = sample_cubes(2, 64, 64)
    # T x Z = 2 x 3 planes of different brightness; plane (1, 1) is the brightest.
    scales = np.array([[0.5, 0.6, 0.4], [0.7, 1.0, 0.45]])
    planes = np.stack([np.stack([(cube * s).astype(np.uint16) for s in row]) for row in scales])
    stack = tmp_path / "series.tif"
    # Big-endian, as ImageJ writes its files.
    tifffile.imwrite(stack, np.moveaxis(planes, -1, -3), imagej=True, byteorder=">", metadata={"axes": "TZCYX"})
    out = tmp_path / "series.ome.tif"

    status, _, stderr = cli("unmix", stack, "--components", 2, "--out", out)

    assert (status, stderr) == (0, "")
    result = stackio.read_result(out)
    assert result.axes == "TZCYX" and result.abundances.shape == (2, 3, 2, 64, 64)
    spectra = tolvaran.find_spectra(planes[1, 1], 2).spectra
    np.testing.assert_array_equal(result.spectra, spectra)
    for t in range(2):
        for z in range(3):
            expected = tolvaran.solve(planes[t, z], spectra).astype(np.float32).transpose(2, 0, 1)
            np.testing.assert_array_equal(result.abundances[t, z], expected, err_msg=f"t={t} z={z}")

    # A named plane, and a search on each plane.
    status, _, _ = cli("unmix", stack, "--plane", "0,2", "--out", out, "--quiet")
    assert status == 0
    np.testing.assert_array_equal(stackio.read_result(out).spectra, tolvaran.find_spectra(planes[0, 2], 2).spectra)
    status, _, _ = cli("unmix", stack, "--per-plane", "--out", out, "--quiet")
    assert status == 0
    record = stackio.read_result(out).record
    for index, (t, z) in enumerate((t, z) for t in range(2) for z in range(3)):
        np.testing.assert_array_equal(record["spectra"][index], tolvaran.find_spectra(planes[t, z], 2).spectra)

    # On a dim plane the search finds one spectrum twice: no plane is solved with those.
    planes[1, 2] = (cube * 0.3).astype(np.uint16)
    assert np.linalg.matrix_rank(tolvaran.find_spectra(planes[1, 2], 2).spectra) == 1
    tifffile.imwrite(stack, np.moveaxis(planes, -1, -3), imagej=True, metadata={"axes": "TZCYX"})
    status, _, stderr = cli("unmix", stack, "--per-plane", "--out", tmp_path / "dim.ome.tif")
    assert status == 1
    assert stderr == ("tolvaran: error: the search found spectra that are not independent (plane t=1 z=2);"
                      " try fewer --components\n")


def test_solve_with_real_reference_spectra(tmp_path, spectra_dir, cli):
    # A stack mixed from three real emission spectra with known abundances.
    names = ["dapi", "egfp", "mcherry"]
    files = [spectra_dir / f"{name}_em.csv" for name in names]
    spectra = references.spectra_for([references.read_reference(f) for f in files], WAVELENGTHS, 32)
    y, x = np.indices((40, 48))
    truth = np.stack([40 + 30 * (x % 7), 300 * (y < 20), 10 * y], axis=-1).astype(np.float64)
    cube = np.rint(truth @ spectra.T).astype(np.uint16)
    stack = _ome_stack(tmp_path / "mixed.ome.tif", cube)
    out = tmp_path / "solved.ome.tif"

    status, _, stderr = cli("solve", stack, "--spectra", *files, "--out", out)

    assert (status, stderr) == (0, "")
    result = stackio.read_result(out)
    assert [n.split()[0] for n in result.names] == [f"{name}_em" for name in names]
    np.testing.assert_allclose(result.spectra, spectra)
    # Rounding the cube to integers is the only error.
    np.testing.assert_allclose(result.abundances.transpose(1, 2, 0), truth, atol=2.0)


def test_solve_without_wavelengths(tmp_path, cli):
    stack = _ome_stack(tmp_path / "plain.ome.tif", np.ones((8, 8, 32), np.uint16), wavelengths=None)
    reference = tmp_path / "dye.csv"
    reference.write_text("\n".join(f"{500 + i},{1 + (i % 5)}" for i in range(20)))
    other = tmp_path / "other.csv"
    other.write_text("\n".join(f"{530 + i},{1 + (i % 3)}" for i in range(20)))
    status, stdout, stderr = cli("solve", stack, "--spectra", reference, other, "--out", tmp_path / "o.ome.tif")
    assert status == 1 and stdout == ""
    assert stderr == ("tolvaran: error: dye: the stack carries no wavelengths and has 32 channels, the reference"
                      " 20 rows; give the stack's wavelengths (--wavelengths) or one row per channel\n")
    # Given on the command line, they make the solve possible.
    status, _, stderr = cli("solve", stack, "--spectra", reference, other, "--wavelengths", "400:10",
                            "--out", tmp_path / "o.ome.tif")
    assert (status, stderr) == (0, "")
    result = stackio.read_result(tmp_path / "o.ome.tif")
    assert result.names == ["dye 510 nm", "other 540 nm"]
    np.testing.assert_array_equal(result.wavelengths, 400 + 10 * np.arange(32))


@pytest.mark.parametrize("arguments,words", [
    (["unmix", "{missing}", "--out", "{out}"], "missing.tif: No such file or directory"),
    (["unmix", "{stack}", "--out", "{nofolder}"], "out.ome.tif: no folder"),
    (["unmix", "{float}", "--out", "{out}"], "float32"),
    (["unmix", "{stack}", "--components", "5", "--out", "{out}"], "2 to 4"),
    (["unmix", "{stack}", "--plane", "3", "--out", "{out}"], "planes 0 to 0"),
    (["unmix", "{stack}", "--per-plane", "--components", "0", "--out", "{out}"], "--per-plane needs"),
    (["unmix", "{stack}", "--max-grey", "0", "--out", "{out}"], "maximal grey value must be positive"),
    (["unmix", "{stack}", "--raw", "12x", "--out", "{out}"], "WIDTHxHEIGHTxCHANNELS"),
    (["unmix", "{stack}", "--wavelengths", "400,410", "--out", "{out}"], "2 wavelengths for 32 channels"),
    (["solve", "{stack}", "--spectra", "{csv}", "--out", "{out}"], "2 to 4 reference spectra"),
    (["unmix", "{dark}", "--out", "{out}"], "the search found no spectra"),
    (["unmix", "{stack}", "--out", "{stack}"], "is the input itself"),
], ids=["missing", "no output folder", "float stack", "five components", "no such plane", "per-plane estimate", "grey 0", "raw size",
        "wavelength count", "one reference", "dark stack", "output over the input"])
def test_user_errors_are_one_line(tmp_path, cli, arguments, words):
    paths = {
        "missing": tmp_path / "missing.tif",
        "nofolder": tmp_path / "no" / "out.ome.tif",
        "out": tmp_path / "out.ome.tif",
        "stack": _ome_stack(tmp_path / "s.ome.tif", np.full((16, 16, 32), 9, np.uint16)),
        "float": tmp_path / "f.tif",
        "dark": _ome_stack(tmp_path / "d.ome.tif", np.zeros((16, 16, 32), np.uint16)),
        "csv": tmp_path / "r.csv",
    }
    tifffile.imwrite(paths["float"], np.zeros((32, 4, 4), np.float32), photometric="minisblack")
    paths["csv"].write_text("500,1\n510,2\n")
    status, _, stderr = cli(*(a.format(**paths) for a in arguments))
    assert status == 1
    assert stderr.startswith("tolvaran: error: ") and stderr.count("\n") == 1, stderr
    assert words in stderr
    assert not paths["out"].exists()
