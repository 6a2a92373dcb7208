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


def _float_stack(values):
    data = np.zeros((C, H, W), np.float32)
    data.flat[: len(values)] = values
    return data


@pytest.mark.parametrize("data,keywords,words", [
    # Float stacks are read (see below), but not those no grey scale holds.
    (_float_stack([1.0, np.nan]), dict(ome=True, metadata={"axes": "CYX"}), "float32 values include NaN"),
    (_float_stack([70000.0]), dict(ome=True, metadata={"axes": "CYX"}), "beyond the 16-bit grey scale"),
    (_float_stack([0.5, 1.0]), dict(ome=True, metadata={"axes": "CYX"}), "look normalised to 1"),
    (np.full((C, H, W), 70000, np.uint32), dict(ome=True, metadata={"axes": "CYX"}), "do not fit 16 bits"),
    (np.zeros((C, H, W, 3), np.uint16), dict(ome=True, photometric="rgb", metadata={"axes": "CYXS"}),
     "more than one axis"),
], ids=["float with NaN", "float beyond 16 bits", "float normalised", "32-bit values", "channels and samples"])
def test_stacks_that_cannot_be_unmixed_are_refused(tmp_path, data, keywords, words):
    path = tmp_path / "bad.ome.tif"
    tifffile.imwrite(path, data, **{"photometric": "minisblack", **keywords})
    with pytest.raises(stackio.StackError, match=words):
        stackio.read_stack(path)


def test_float_stacks_are_rounded_to_grey_levels_and_said(tmp_path):
    # What Fiji leaves after a background subtraction: fractions and a few values below 0.
    values = _coded()[0, 0].transpose(2, 0, 1).astype(np.float32) + 0.25
    values[0, 0, :2] = [-3.5, 2.5]
    path = _write(tmp_path / "f.tif", values)
    stack = stackio.read_stack(path)
    want = np.clip(np.rint(values), 0, None).astype(np.uint16).transpose(1, 2, 0)
    np.testing.assert_array_equal(stack.data[0, 0], want)
    assert stack.data[0, 0, 0, 1, 0] == 2  # halves to even, as numpy rounds
    assert stack.notes == [f"{path}: float32 values, rounded to whole grey levels, 1 below 0 taken as 0"]


def test_a_file_that_is_no_tiff_is_refused(tmp_path):
    path = tmp_path / "cube.tif"
    path.write_bytes(b"not a tiff at all")
    with pytest.raises(stackio.StackError, match="cannot read the file as TIFF"):
        stackio.read_stack(path)


def _mutations(good: bytes, count: int, seed: int):
    """Damaged copies of a good file: bytes overwritten, cut short, header words
    set to extremes. Every one must read or fail as a StackError."""
    rng = np.random.default_rng(seed)
    for i in range(count):
        data = bytearray(good)
        kind = i % 3
        if kind == 0:
            for at in rng.integers(0, min(len(data), 512), rng.integers(1, 9)):
                data[at] = int(rng.integers(0, 256))
        elif kind == 1:
            data = data[: int(rng.integers(4, len(data)))]
        else:
            at = int(rng.integers(8, min(len(data), 400))) & ~1
            data[at : at + 4] = rng.choice([b"\xff\xff\xff\xff", b"\x00\x00\x00\x00", b"\xff\xff\x00\x00"])
        yield bytes(data)


@pytest.mark.parametrize("kind", ["plain", "ome", "imagej"])
def test_damaged_tiffs_give_a_stack_error_never_another_exception(tmp_path, kind):
    coded = _coded()[0, 0].transpose(2, 0, 1)
    keywords = {"plain": {}, "ome": dict(ome=True, metadata={"axes": "CYX", "Channel": {"EmissionWavelength":
                                                                                        WAVELENGTHS}}),
                "imagej": dict(imagej=True, metadata={"axes": "CYX", "Labels": [f"{w:g} nm" for w in WAVELENGTHS]})}
    good = _write(tmp_path / "good.tif", coded, **keywords[kind]).read_bytes()
    path = tmp_path / "damaged.tif"
    outcomes = {"read": 0, "refused": 0}
    for data in [b"II*\x00", b"MM\x00*", b"II*\x00\x08\x00\x00\x00"] + list(_mutations(good, 150, seed=len(kind))):
        path.write_bytes(data)
        try:
            stack = stackio.read_stack(path)
        except stackio.StackError as error:
            assert str(error).startswith(f"{path}: ") and "\n" not in str(error)
            outcomes["refused"] += 1
        else:
            assert stack.data.dtype == np.uint16 and stack.data.ndim == 5
            outcomes["read"] += 1
    assert outcomes["refused"] >= 20 and outcomes["read"] >= 1, outcomes


def _set_tag(path, code, value):
    """Overwrites a SHORT or LONG tag's value in every page of a little-endian TIFF."""
    data = bytearray(path.read_bytes())
    with tifffile.TiffFile(path) as tif:
        places = [(page.tags[code].valueoffset, page.tags[code].dtype) for page in tif.pages]
    for at, dtype in places:
        data[at : at + (2 if dtype == 3 else 4)] = int(value).to_bytes(2 if dtype == 3 else 4, "little")
    path.write_bytes(bytes(data))


def test_what_cannot_be_decoded_or_held_is_refused_before_reading(tmp_path):
    coded = _coded()[0, 0].transpose(2, 0, 1)
    # LZW needs imagecodecs, which Debian 12 does not package: the message says so.
    path = _write(tmp_path / "lzw.tif", coded)
    _set_tag(path, 259, 5)
    with pytest.raises(stackio.StackError, match="LZW-compressed, and reading it needs the Python package"
                                                 " imagecodecs, which Debian 12 does not package"):
        stackio.read_stack(path)
    # Width and height from a damaged header must not size the image's memory.
    path = _write(tmp_path / "huge.tif", coded)
    _set_tag(path, 256, 60000)
    _set_tag(path, 257, 60000)
    with pytest.raises(stackio.StackError, match="bytes of pixels, more than its .* bytes can hold"):
        stackio.read_stack(path)


@pytest.mark.parametrize("attributes,words", [
    # tifffile sizes the lambda axis from these: 5e8 planes of a 6-plane file.
    ('Start="500" Step="1e-7" End="550"', "describes 20000000040 bytes of pixels, more than its"),
    ('Start="500" Step="1e-300" End="1e308"', "cannot read the file as TIFF"),
    ('Start="x" Step="10" End="550"', "cannot read the file as TIFF"),
    ('Start="500" Step="10" End="600"', None),  # 11 wavelengths for 6 planes: read without them
], ids=["tiny step", "overflowing count", "no number", "wrong count"])
def test_a_lambda_axis_of_impossible_size_never_sizes_memory(tmp_path, attributes, words):
    coded = _coded()[0, 0]
    path = _write(tmp_path / "s.ome.tif", coded.transpose(2, 0, 1), ome=True, metadata={"axes": "EYX"})
    with tifffile.TiffFile(path) as tif:
        xml = tif.ome_metadata
    start, end = xml.index("<ModuloAlong"), xml.index("/>", xml.index("<ModuloAlong")) + 2
    axis = xml[start + len("<ModuloAlong")]
    tifffile.tiffcomment(path, xml[:start] + f'<ModuloAlong{axis} Type="lambda" {attributes} Unit="nm"/>' + xml[end:])
    if words is None:
        stack = stackio.read_stack(path)
        assert stack.wavelengths is None
        np.testing.assert_array_equal(stack.data[0, 0], coded)
    else:
        with pytest.raises(stackio.StackError, match=words):
            stackio.read_stack(path)


def test_wavelengths_and_pixel_size_come_from_the_image_with_pixels(tmp_path):
    coded = _coded()[0, 0]
    path = _write(tmp_path / "s.ome.tif", coded.transpose(2, 0, 1), ome=True,
                  metadata={"axes": "CYX", "Channel": {"EmissionWavelength": WAVELENGTHS}, "PhysicalSizeX": 0.25,
                            "PhysicalSizeY": 0.5})  # in µm, the default unit
    with tifffile.TiffFile(path) as tif:
        xml = tif.ome_metadata
    # An Image of metadata only, ahead of the one with the pixels: tifffile gives it no series.
    ghost = ('<Image ID="Image:9" Name="overview"><Pixels ID="Pixels:9" DimensionOrder="XYCZT" Type="uint16" '
             'SizeX="2" SizeY="2" SizeC="6" SizeZ="1" SizeT="1" PhysicalSizeX="9" PhysicalSizeY="9">'
             + "".join(f'<Channel ID="Channel:9:{c}" EmissionWavelength="{835 + c}"/>' for c in range(C))
             + '<MetadataOnly/></Pixels></Image>')
    at = xml.index("<Image ")
    tifffile.tiffcomment(path, xml[:at] + ghost + xml[at:])
    stack = stackio.read_stack(path)
    np.testing.assert_array_equal(stack.wavelengths, WAVELENGTHS)
    assert stack.pixel_size == (0.25, 0.5, "µm")
    # ImageJ keeps the size as resolution and unit.
    path = _write(tmp_path / "ij.tif", coded.transpose(2, 0, 1), imagej=True, resolution=(1 / 0.2, 1 / 0.2),
                  metadata={"axes": "CYX", "unit": "um"})
    assert stackio.read_stack(path).pixel_size == pytest.approx((0.2, 0.2, "µm"))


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
    assert back.pixel_size is None
    assert stackio.provenance_path(path).name == "out.provenance.json"


def test_result_names_of_any_text_and_the_pixel_size_read_back(tmp_path):
    # Names come from reference file names: quotes, markup, entities, control
    # characters and bytes that are no UTF-8 (surrogate-escaped by Python).
    names = ['say "hi" 510 nm', "<b> & &amp; 520 nm", "tab\tbell\x07 530 nm",
             "caf\udce9 540 nm".encode("utf-8", "surrogateescape").decode("utf-8", "surrogateescape")]
    record = {"names": names, "path": "a\x01\"b<&"}
    path = tmp_path / "out.ome.tif"
    stackio.write_result(path, np.ones((1, 1, H, W, 4), np.float32), names, "", record, None, (0.25, 0.5, "µm"))
    back = stackio.read_result(path)
    assert back.names == ['say "hi" 510 nm', "<b> & &amp; 520 nm", "tab bell\ufffd 530 nm", "caf\ufffd 540 nm"]
    assert back.record == record
    assert back.pixel_size == (0.25, 0.5, "µm")
    assert stackio.is_own_result(path)


def test_a_failed_write_leaves_the_earlier_result_and_no_temporary(tmp_path):
    path = tmp_path / "out.ome.tif"
    stackio.write_result(path, np.ones((1, 1, H, W, 2), np.float32), ["a", "b"], "", {"run": 1})
    before = path.read_bytes()
    with pytest.raises(ValueError):  # NaN has no JSON: refused before the file is touched
        stackio.write_result(path, np.zeros((1, 1, H, W, 2), np.float32), ["a", "b"], "", {"run": float("nan")})

    def fail(handle):
        handle.write(b"half a file")
        raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="No space left on device; any earlier file of that name is unchanged"):
        stackio.replace_atomically(path, fail)
    stackio.write_provenance(path, {"tolvaran": "x", "run": 1})
    provenance = stackio.provenance_path(path).read_bytes()
    with pytest.raises(ValueError):
        stackio.write_provenance(path, {"tolvaran": "x", "run": float("nan")})
    assert path.read_bytes() == before and stackio.provenance_path(path).read_bytes() == provenance
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.ome.tif", "out.provenance.json"]


# Reference spectra ------------------------------------------------------------

FORMATS = {
    "comma, header": "wavelength_nm,emission\n500,0.5\n501,1\n502,0.25\n",
    "semicolon": "500;0.5\n501;1\n502;0.25\n",
    "tab, comments": "# measured\nnm\tvalue\n\n500\t0.5\n501\t1\n502\t0.25\n",
    "spaces, unsorted": "502 0.25\n500   0.5\n501 1\n",
    "byte-order mark, CRLF": "\ufeffwl,em\r\n500,0.5\r\n501,1\r\n502,0.25\r\n",
    "semicolon, decimal comma": "nm;value\n500;0,5\n501;1\n502;0,25\n",
    "tab, decimal comma": "500\t0,5\n501\t1,0\n502\t0,25\n",
    "spaces, decimal comma": "500,0 0,5\n501,0 1\n502,0 0,25\n",
    "comma and space": "500, 0.5\n501, 1\n502, 0.25\n",
    "export of several columns": "wavelength,dye ex,dye em,other 2p\n500,0.9,0.5,\n501,,1,\n502,0.1,0.25,3\n",
}


@pytest.mark.parametrize("text", FORMATS.values(), ids=FORMATS.keys())
def test_reference_formats(tmp_path, text):
    path = tmp_path / "dye.csv"
    path.write_text(text, encoding="utf-8")
    reference = references.read_reference(path)
    assert reference.name == "dye"
    np.testing.assert_array_equal(reference.wavelengths, [500, 501, 502])
    np.testing.assert_array_equal(reference.values, [0.5, 1, 0.25])
    if "dye em" in text:
        assert reference.column == "dye em" and "took the emission column 'dye em' of 4 columns" in reference.note
    else:
        assert reference.column is None and reference.note is None


@pytest.mark.parametrize("text,words", [
    ("500\n501\n", "expected wavelength and intensity"),
    ("500,1,2\n501,1,2\n", "expected wavelength and intensity"),
    ("500,1\n500,2\n", "appears twice"),
    ("500,1\n501,nan\n", "not a finite number"),
    ("500,0\n501,0\n", "zero everywhere"),
    ("500,1\n", "fewer than two"),
    ("nm,value\n500,1\nfive,2\n", "not two numbers"),
    ("nm,ex,abs\n500,1,2\n501,1,2\n", "not one of them named as emission"),
    ("nm,a em,b em\n500,1,2\n501,1,2\n", "not one of them named as emission"),
    ("nm,em,ex\n500,,2\n501,,2\n", "fewer than two"),
    ("500,1e309\n501,1\n", "not a finite number"),
], ids=["one column", "three columns", "twice", "NaN", "zeros", "one row", "text in the middle", "no emission column",
        "two emission columns", "emission empty", "beyond the largest double"])
def test_bad_references_are_refused(tmp_path, text, words):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(references.ReferenceSpectrumError, match=words):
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
    with pytest.raises(references.ReferenceSpectrumError, match="carries no wavelengths and has 4 channels"):
        references.spectra_for([reference], None, 4)


def test_references_near_the_largest_double_resample_as_small_ones():
    fine = np.arange(400.0, 701.0)
    shape = np.exp(-((fine - 520) / 30) ** 2)
    small = references.spectra_for([_reference(fine, shape)], np.array([500.0, 520.0, 540.0]), 3)
    with np.errstate(all="raise"):
        huge = references.spectra_for([_reference(fine, shape * 2.0**1020)], np.array([500.0, 520.0, 540.0]), 3)
    assert huge.tobytes() == small.tobytes()


def test_the_old_name_of_the_reference_error_still_catches_it_with_a_warning():
    with pytest.warns(DeprecationWarning, match="ReferenceSpectrumError"):
        old = references.ReferenceError
    assert old is references.ReferenceSpectrumError and old is not ReferenceError


def test_near_identical_references_are_said_distinct_ones_not():
    channels = np.arange(32.0)
    a, b, c = (np.exp(-((channels - m) / 5) ** 2) for m in (10, 10.2, 20))
    notes = references.conditioning_notes(np.stack([a, b, c], axis=1), ["a", "b", "c"])
    assert len(notes) == 1 and notes[0].startswith("the references a and b are nearly the same")


def test_a_reference_outside_the_stacks_range_is_refused():
    with pytest.raises(references.ReferenceSpectrumError, match="no emission within the stack's wavelengths 600 to 700"):
        references.spectra_for([_reference([400, 500], [1, 1])], np.array([600.0, 700.0]), 2)
