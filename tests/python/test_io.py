"""Stack files in (TIFF, ImageJ, OME-TIFF, raw), results out, reference spectra."""

import numpy as np
import pytest
import tifffile

from tolvaran import io as stackio
from tolvaran import references

# Every value tells where it sits: t, z, line, pixel, channel.
T, Z, H, W, C = 2, 3, 5, 4, 6


def _coded():
    t, z, y, x, c = np.indices((T, Z, H, W, C))
    return (t * 10000 + z * 1000 + y * 100 + x * 10 + c).astype(np.uint16)


WAVELENGTHS = [500.0, 510.0, 520.0, 530.0, 540.0, 550.0]


def _write(path, data, **keywords):
    tifffile.imwrite(path, data, photometric="minisblack", **keywords)
    return path


def test_ome_tiff_gives_planes_channels_and_emission_wavelengths(tmp_path):
    coded = _coded()
    path = _write(tmp_path / "s.ome.tif", coded.transpose(0, 1, 4, 2, 3), ome=True,
                  metadata={"axes": "TZCYX", "Channel": {"EmissionWavelength": WAVELENGTHS}})
    stack = stackio.read_stack(path)
    np.testing.assert_array_equal(stack.data, coded)
    assert stack.data.flags.c_contiguous
    np.testing.assert_array_equal(stack.wavelengths, WAVELENGTHS)
    assert stack.series_axes == "TZ"
    assert list(stack.planes()) == [(t, z) for t in range(T) for z in range(Z)]


def test_ome_wavelengths_in_micrometres_become_nm(tmp_path):
    coded = _coded()[0, 0]
    path = _write(tmp_path / "s.ome.tif", coded.transpose(2, 0, 1), ome=True,
                  metadata={"axes": "CYX", "Channel": {"EmissionWavelength": [w / 1000 for w in WAVELENGTHS],
                                                       "EmissionWavelengthUnit": ["µm"] * C}})
    np.testing.assert_allclose(stackio.read_stack(path).wavelengths, WAVELENGTHS)


def test_ome_lambda_axis_gives_its_wavelengths(tmp_path):
    coded = _coded()[0, 0]
    path = _write(tmp_path / "s.ome.tif", coded.transpose(2, 0, 1), ome=True, metadata={"axes": "EYX"})
    with tifffile.TiffFile(path) as tif:
        xml = tif.ome_metadata
    # tifffile marks the axis with plain indices: no wavelengths.
    stack = stackio.read_stack(path)
    np.testing.assert_array_equal(stack.data[0, 0], coded)
    assert stack.wavelengths is None
    start, end = xml.index("<ModuloAlong"), xml.index("/>", xml.index("<ModuloAlong")) + 2
    axis = xml[start + len("<ModuloAlong")]
    tifffile.tiffcomment(path, xml[:start] + f'<ModuloAlong{axis} Type="lambda" Start="500" Step="10" End="550" '
                         'Unit="nm"/>' + xml[end:])
    np.testing.assert_array_equal(stackio.read_stack(path).wavelengths, WAVELENGTHS)


@pytest.mark.parametrize("byteorder", ["<", ">"], ids=["little-endian", "big-endian as ImageJ writes"])
def test_imagej_hyperstack_gives_planes_and_wavelengths_from_labels(tmp_path, byteorder):
    coded = _coded()
    labels = [f"{w:g} nm" for w in WAVELENGTHS] * (T * Z)
    path = _write(tmp_path / "s.tif", coded.transpose(0, 1, 4, 2, 3), imagej=True, byteorder=byteorder,
                  metadata={"axes": "TZCYX", "Labels": labels})
    stack = stackio.read_stack(path)
    assert stack.data.dtype == np.dtype("=u2")
    np.testing.assert_array_equal(stack.data, coded)
    np.testing.assert_array_equal(stack.wavelengths, WAVELENGTHS)
    assert stack.series_axes == "TZ"


def test_plain_tiff_pages_are_channels_and_8_bits_widen(tmp_path):
    plane = _coded()[0, 0] % 256
    path = tmp_path / "plain.tif"
    with tifffile.TiffWriter(path) as tif:
        for c in range(C):
            tif.write(plane[..., c].astype(np.uint8), photometric="minisblack", metadata=None)
    stack = stackio.read_stack(path)
    assert stack.data.dtype == np.uint16
    np.testing.assert_array_equal(stack.data[0, 0], plane)
    assert stack.wavelengths is None and stack.series_axes == ""


@pytest.mark.parametrize("data,keywords,words", [
    (np.zeros((C, H, W), np.float32), dict(ome=True, metadata={"axes": "CYX"}), "float32"),
    (np.full((C, H, W), 70000, np.uint32), dict(ome=True, metadata={"axes": "CYX"}), "do not fit 16 bits"),
    (np.zeros((C, H, W, 3), np.uint16), dict(ome=True, photometric="rgb", metadata={"axes": "CYXS"}),
     "more than one axis"),
], ids=["float", "32-bit values", "channels and samples"])
def test_stacks_that_cannot_be_unmixed_are_refused(tmp_path, data, keywords, words):
    path = tmp_path / "bad.ome.tif"
    tifffile.imwrite(path, data, **{"photometric": "minisblack", **keywords})
    with pytest.raises(stackio.StackError, match=words):
        stackio.read_stack(path)


def test_a_file_that_is_no_tiff_is_refused(tmp_path):
    path = tmp_path / "cube.tif"
    path.write_bytes(b"not a tiff at all")
    with pytest.raises(stackio.StackError, match="cannot read the file as TIFF"):
        stackio.read_stack(path)


def test_raw_cubes_in_tolvarans_layout(tmp_path):
    coded = _coded()[0]  # three planes one after the other
    coded.astype("<u2").tofile(tmp_path / "cube.raw")
    stack = stackio.read_raw(tmp_path / "cube.raw", W, H, C)
    np.testing.assert_array_equal(stack.data[0], coded)
    assert stack.series_axes == "Z"
    with pytest.raises(stackio.StackError, match="no whole number"):
        stackio.read_raw(tmp_path / "cube.raw", W, H, C + 1)


def test_result_round_trip(tmp_path):
    rng = np.random.default_rng(1)
    abundances = rng.random((T, 1, H, W, 3)).astype(np.float32)
    spectra = rng.random((C, 3))
    record = {"spectra": spectra.tolist(), "wavelengths": WAVELENGTHS}
    path = tmp_path / "out.ome.tif"
    stackio.write_result(path, abundances, ["510 nm", "520 nm", "550 nm"], "T", record, [510.0, 520.0, 550.0])
    back = stackio.read_result(path)
    assert back.axes == "TCYX"
    np.testing.assert_array_equal(back.abundances, abundances[:, 0].transpose(0, 3, 1, 2))
    assert back.names == ["510 nm", "520 nm", "550 nm"]
    np.testing.assert_array_equal(back.spectra, spectra)
    np.testing.assert_array_equal(back.wavelengths, WAVELENGTHS)
    assert back.peaks == [510.0, 520.0, 550.0]
    assert stackio.provenance_path(path).name == "out.provenance.json"


# Reference spectra ------------------------------------------------------------

FORMATS = {
    "comma, header": "wavelength_nm,emission\n500,0.5\n501,1\n502,0.25\n",
    "semicolon": "500;0.5\n501;1\n502;0.25\n",
    "tab, comments": "# measured\nnm\tvalue\n\n500\t0.5\n501\t1\n502\t0.25\n",
    "spaces, unsorted": "502 0.25\n500   0.5\n501 1\n",
    "byte-order mark, CRLF": "\ufeffwl,em\r\n500,0.5\r\n501,1\r\n502,0.25\r\n",
}


@pytest.mark.parametrize("text", FORMATS.values(), ids=FORMATS.keys())
def test_reference_formats(tmp_path, text):
    path = tmp_path / "dye.csv"
    path.write_text(text, encoding="utf-8")
    reference = references.read_reference(path)
    assert reference.name == "dye"
    np.testing.assert_array_equal(reference.wavelengths, [500, 501, 502])
    np.testing.assert_array_equal(reference.values, [0.5, 1, 0.25])


@pytest.mark.parametrize("text,words", [
    ("500\n501\n", "expected wavelength and intensity"),
    ("500,1,2\n501,1,2\n", "expected wavelength and intensity"),
    ("500,1\n500,2\n", "appears twice"),
    ("500,1\n501,nan\n", "not a finite number"),
    ("500,0\n501,0\n", "zero everywhere"),
    ("500,1\n", "fewer than two"),
    ("nm,value\n500,1\nfive,2\n", "not two numbers"),
], ids=["one column", "three columns", "twice", "NaN", "zeros", "one row", "text in the middle"])
def test_bad_references_are_refused(tmp_path, text, words):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(references.ReferenceError, match=words):
        references.read_reference(path)


def _reference(wavelengths, values):
    return references.Reference("r", np.asarray(wavelengths, float), np.asarray(values, float))


def test_resampling_averages_each_channels_band():
    fine = np.arange(400.0, 701.0)
    # A straight line: each band's mean is the line at the band's centre.
    ramp = _reference(fine, fine - 300)
    channels = np.array([450.0, 460.0, 470.0, 480.0])
    values = references.spectra_for([ramp], channels, 4)[:, 0]
    np.testing.assert_allclose(values, (channels - 300) / 180)
    # A line 1 nm wide halfway between two centres falls in one band only:
    # sampling at the centres would miss it.
    spike = np.where(fine == 466, 1.0, 0.0)
    values = references.spectra_for([_reference(fine, spike)], channels, 4)[:, 0]
    assert values[2] == 1.0 and values[0] == values[1] == values[3] == 0
    # The order of the channels is the stack's, not sorted.
    values = references.spectra_for([ramp], channels[::-1], 4)[:, 0]
    np.testing.assert_allclose(values, (channels[::-1] - 300) / 180)


def test_references_without_wavelengths_need_one_row_per_channel():
    reference = _reference([1, 2, 3], [1, 4, 2])
    np.testing.assert_array_equal(references.spectra_for([reference, reference], None, 3),
                                  [[0.25, 0.25], [1, 1], [0.5, 0.5]])
    with pytest.raises(references.ReferenceError, match="carries no wavelengths and has 4 channels"):
        references.spectra_for([reference], None, 4)


def test_a_reference_outside_the_stacks_range_is_refused():
    with pytest.raises(references.ReferenceError, match="no emission within the stack's wavelengths 600 to 700"):
        references.spectra_for([_reference([400, 500], [1, 1])], np.array([600.0, 700.0]), 2)
