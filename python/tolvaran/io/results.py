"""OME-TIFF results out, and back in."""

from __future__ import annotations

import dataclasses
import json
import os
import re
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape as _xml_escape

import numpy as np
import tifffile

from .files import replace_atomically
from .stack import StackError
from .tiff import _local, _ome_pixel_size


@dataclasses.dataclass
class ResultFile:
    abundances: np.ndarray  # float32, (T, Z, K, Y, X) with the file's T and Z only
    axes: str
    names: list
    spectra: np.ndarray | None  # channels x K (the first plane's with per-plane spectra)
    wavelengths: np.ndarray | None
    peaks: list | None  # the channels' emission wavelengths: each component's peak
    record: dict  # the whole metadata record of the file
    pixel_size: tuple | None = None  # (x, y, unit)


def write_result(path: str | os.PathLike, abundances: np.ndarray, names: list[str], series_axes: str, record: dict,
                 peaks: list[float] | None = None, pixel_size: tuple[float, float, str] | None = None) -> None:
    """Writes abundances as an OME-TIFF of float32 channels.

    The file is written beside ``path`` and moved over it when complete: a run
    that fails or is killed leaves an earlier file intact.

    Parameters
    ----------
    path : str or os.PathLike
        The result file (``.ome.tif``).
    abundances : numpy.ndarray
        (T, Z, Y, X, K); only the T and Z axes in ``series_axes`` are kept.
    names : list of str
        One name per component, the channels' names.
    series_axes : str
        The input's own axes among T and Z (``""``, ``"Z"``, ``"T"``, ``"TZ"``).
    record : dict
        Spectra, wavelengths and parameters, written as the image's
        description (JSON; not-a-number values are refused).
    peaks : list of float, optional
        Each component's peak wavelength in nm, written as the channels'
        emission wavelengths.
    pixel_size : tuple of (float, float, str), optional
        (x, y, unit): the pixels' physical size.

    Returns
    -------
    None

    Raises
    ------
    ValueError
        For a record with values JSON cannot hold.
    OSError
        When the file cannot be written; any earlier file of that name is
        unchanged.

    Examples
    --------
    >>> import numpy as np, tempfile, pathlib
    >>> from tolvaran import io
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "result.ome.tif"
    >>> amounts = np.ones((1, 1, 4, 5, 2))
    >>> io.write_result(path, amounts, ["510 nm", "600 nm"], "", {"spectra": [[1, 0], [0, 1]]}, [510.0, 600.0],
    ...                 (0.5, 0.5, "µm"))
    >>> result = io.read_result(path)
    >>> result.names, result.pixel_size
    (['510 nm', '600 nm'], (0.5, 0.5, 'µm'))
    """
    data = np.asarray(abundances, dtype=np.float32).transpose(0, 1, 4, 2, 3)
    index = tuple(slice(None) if a in series_axes else 0 for a in "TZ")
    data = np.ascontiguousarray(data[index])
    axes = "".join(a for a in "TZ" if a in series_axes) + "CYX"
    xml = _result_xml(data, axes, names, record, peaks, pixel_size)
    bigtiff = data.nbytes > 2**32 - 2**25

    def write(handle):
        tifffile.imwrite(handle, data, photometric="minisblack", description=xml, metadata=None, bigtiff=bigtiff)

    replace_atomically(path, write)


def _result_xml(data, axes, names, record, peaks, pixel_size) -> str:
    """The OME-XML of a result. tifffile escapes neither quotes nor control
    characters, and skips text that already holds an entity: every text of
    ours goes in as a placeholder and is put in escaped here."""
    texts = {}

    def placeholder(text):
        key = f"tolvaran-text-{len(texts)}-"
        texts[key] = _xml_text(text)
        return key

    channel = {"Name": [placeholder(n) for n in names]}
    if peaks is not None:
        channel["EmissionWavelength"] = [float(p) for p in peaks]
        channel["EmissionWavelengthUnit"] = ["nm"] * len(names)
    metadata = {
        "Name": "tolvaran abundances",
        "Description": placeholder(_json_for_xml(record)),
        "Channel": channel,
    }
    if pixel_size is not None:
        x, y, unit = pixel_size
        metadata.update(PhysicalSizeX=float(x), PhysicalSizeY=float(y), PhysicalSizeXUnit=unit,
                        PhysicalSizeYUnit=unit)
    omexml = tifffile.OmeXml()
    pages = int(np.prod(data.shape[:-2]))
    omexml.addimage(data.dtype, data.shape, (pages, 1, 1, data.shape[-2], data.shape[-1], 1), axes=axes,
                    **metadata)
    xml = omexml.tostring(declaration=True)
    for key, text in texts.items():
        xml = xml.replace(key, text)
    # A TIFF description is ASCII: anything else as character references.
    return xml.encode("ascii", "xmlcharrefreplace").decode("ascii")


def _xml_text(text) -> str:
    """Text as XML 1.0 can hold it: a name undecodable as UTF-8 (from the file
    system) or a control character becomes U+FFFD, then escaped."""
    text = str(text).encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    text = re.sub(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\ufffe\uffff]", "\ufffd", text)
    text = text.replace("\t", " ").replace("\n", " ").replace("\r", " ")
    return _xml_escape(text, {'"': "&quot;"})


def _json_for_xml(record) -> str:
    # ASCII only, so that nothing the file system gave us reaches the XML unescaped.
    return json.dumps(record, allow_nan=False, ensure_ascii=True)


def is_own_result(path: str | os.PathLike) -> bool:
    """Whether ``path`` is a result of :func:`write_result` (or an empty file): what a run may replace.

    Anything else is someone's data.

    Parameters
    ----------
    path : str or os.PathLike
        An existing file.

    Returns
    -------
    bool

    Raises
    ------
    OSError
        When the file does not exist.

    Examples
    --------
    >>> import numpy as np, tempfile, pathlib
    >>> from tolvaran import io
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> io.write_result(folder / "out.ome.tif", np.zeros((1, 1, 4, 5, 2)), ["a", "b"], "", {})
    >>> _ = (folder / "notes.txt").write_text("someone's data")
    >>> io.is_own_result(folder / "out.ome.tif"), io.is_own_result(folder / "notes.txt")
    (True, False)
    """
    path = os.fspath(path)
    if os.path.getsize(path) == 0:
        return True
    try:
        with tifffile.TiffFile(path) as tif:
            description = tif.pages.first.description
        return description.startswith("<?xml") and 'Name="tolvaran abundances"' in description[:4096]
    except Exception:  # noqa: BLE001 - whatever the file is, it is not ours
        return False


def read_result(path: str | os.PathLike) -> ResultFile:
    """Reads back a result of :func:`write_result`.

    Parameters
    ----------
    path : str or os.PathLike
        An OME-TIFF result of ``python3 -m tolvaran``.

    Returns
    -------
    ResultFile
        ``abundances`` (float32, the file's T and Z, then K, Y, X), ``axes``,
        ``names``, ``spectra`` (channels x K; the first plane's with per-plane
        spectra), ``wavelengths``, ``peaks``, the whole ``record`` and
        ``pixel_size``.

    Raises
    ------
    StackError
        For a TIFF that is not an OME-TIFF.
    OSError
        When the file cannot be read.

    Examples
    --------
    >>> import numpy as np, tempfile, pathlib
    >>> from tolvaran import io
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "result.ome.tif"
    >>> io.write_result(path, np.zeros((2, 1, 4, 5, 2)), ["a", "b"], "T", {"spectra": [[1, 0], [0, 1]]})
    >>> result = io.read_result(path)
    >>> result.axes, result.abundances.shape, result.spectra.shape
    ('TCYX', (2, 2, 4, 5), (2, 2))
    """
    with tifffile.TiffFile(os.fspath(path)) as tif:
        if not tif.is_ome:
            raise StackError(f"{path}: not an OME-TIFF")
        series = tif.series[0]
        data = series.asarray()
        root = ET.fromstring(tif.ome_metadata)
    image = next(e for e in root if _local(e.tag) == "Image")
    description = next((e.text for e in image if _local(e.tag) == "Description"), None)
    record = json.loads(description) if description else {}
    pixels = next(e for e in image if _local(e.tag) == "Pixels")
    channels = [c for c in pixels if _local(c.tag) == "Channel"]
    names = [c.attrib.get("Name", "") for c in channels]
    peaks = [float(c.attrib["EmissionWavelength"]) for c in channels if "EmissionWavelength" in c.attrib]
    spectra = record.get("spectra")
    if spectra and isinstance(spectra[0][0], list):  # per plane
        spectra = spectra[0]
    wavelengths = record.get("wavelengths")
    return ResultFile(
        data,
        series.axes,
        names,
        None if spectra is None else np.asarray(spectra, dtype=np.float64),
        None if wavelengths is None else np.asarray(wavelengths, dtype=np.float64),
        peaks if len(peaks) == len(names) else None,
        record,
        _ome_pixel_size(image),
    )
