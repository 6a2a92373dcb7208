"""Stack files: TIFF, ImageJ hyperstacks, OME-TIFF and raw cubes in; OME-TIFF results out.

A stack is held as one uint16 array of shape (T, Z, Y, X, C): time points,
z planes, lines, pixels, channels, the channel fastest, so that every plane
``stack.data[t, z]`` is a cube as :func:`tolvaran.unmix` takes it, without a
copy. ``wavelengths`` are the channels' emission wavelengths in nm, when the
file carries them.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import math
import os
import re
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import tifffile

__all__ = [
    "Stack",
    "StackError",
    "ResultFile",
    "read_stack",
    "read_raw",
    "read_result",
    "write_result",
    "write_provenance",
    "provenance_path",
    "sha256_of",
]


class StackError(ValueError):
    """A stack file that cannot be read as a lambda stack; the text says why."""


@dataclasses.dataclass
class Stack:
    data: np.ndarray  # uint16, (T, Z, Y, X, C), C-contiguous
    wavelengths: np.ndarray | None = None  # nm, one per channel
    # The file's own axes among T and Z, kept in the results.
    series_axes: str = ""
    path: str | None = None

    @property
    def channels(self) -> int:
        return self.data.shape[4]

    @property
    def plane_count(self) -> int:
        return self.data.shape[0] * self.data.shape[1]

    def planes(self):
        """(t, z) of every plane, time outermost."""
        for t in range(self.data.shape[0]):
            for z in range(self.data.shape[1]):
                yield t, z


# tifffile's axis codes: E is a lambda modulo axis, S samples of a pixel,
# Q and I pages of a file without dimension metadata.
_SPECTRAL_AXES = "ECSQI"
_UNITS_TO_NM = {"nm": 1.0, "µm": 1000.0, "um": 1000.0, "\u03bcm": 1000.0, "pm": 0.001, "Å": 0.1, "A": 0.1}


def read_stack(path: str | os.PathLike, series: int = 0) -> Stack:
    """Reads a TIFF, ImageJ hyperstack or OME-TIFF lambda stack.

    The spectral axis is the lambda axis, else the channel axis, else the
    samples of a pixel, else the pages of a plain multi-page TIFF. T and Z
    become planes; any other axis longer than 1 is refused. The channels'
    wavelengths come from the OME ``EmissionWavelength`` of each channel, an OME
    lambda modulo axis, or ImageJ slice labels such as ``520 nm``.

    Parameters
    ----------
    path : str or os.PathLike
        The stack file.
    series : int
        Which image series of the file (OME-TIFF files may hold several).

    Returns
    -------
    Stack
        ``data`` (uint16, (T, Z, Y, X, C), C-contiguous), ``wavelengths`` (nm,
        one per channel, or None), ``series_axes`` (the file's own axes among T
        and Z) and ``path``.

    Raises
    ------
    StackError
        For a file that is no TIFF, has no such series, no single Y and X axes,
        more than one axis that could be the spectrum, or values that are not
        8- or 16-bit integers; the text says why.

    Examples
    --------
    >>> import numpy as np, tifffile, tempfile, pathlib
    >>> from tolvaran import io
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> planes = np.arange(2 * 16 * 8 * 6, dtype=np.uint16).reshape(2, 16, 8, 6)  # Z, channels, Y, X
    >>> tifffile.imwrite(folder / "lambda.tif", planes, imagej=True,
    ...                  metadata={"axes": "ZCYX", "Labels": [f"{500 + 10 * c} nm" for c in range(16)] * 2})
    >>> stack = io.read_stack(folder / "lambda.tif")
    >>> stack.data.shape, stack.series_axes, stack.channels, stack.plane_count
    ((1, 2, 8, 6, 16), 'Z', 16, 2)
    >>> stack.wavelengths[:3]
    array([500., 510., 520.])
    """
    path = os.fspath(path)
    try:
        with tifffile.TiffFile(path) as tif:
            if not tif.series:
                raise StackError(f"{path}: no image in the file")
            if not 0 <= series < len(tif.series):
                raise StackError(f"{path}: no image series {series} (the file has {len(tif.series)})")
            s = tif.series[series]
            axes = s.axes
            data = s.asarray()
            wavelengths = None
            if tif.is_ome and tif.ome_metadata:
                wavelengths = _ome_wavelengths(tif.ome_metadata, series, axes)
            elif tif.is_imagej and tif.imagej_metadata:
                wavelengths = _imagej_wavelengths(tif.imagej_metadata)
    except tifffile.TiffFileError as error:
        raise StackError(f"{path}: cannot read the file as TIFF ({error})") from None
    stack = _arrange(data, axes, path)
    stack.path = path
    if wavelengths is not None and len(wavelengths) == stack.channels:
        stack.wavelengths = wavelengths
    return stack


def read_raw(path: str | os.PathLike, width: int, height: int, channels: int) -> Stack:
    """Reads raw cubes as Tolvaran does.

    16-bit little-endian values, each pixel its channels, lines of pixels. A
    file of several cubes one after the other is a z series.

    Parameters
    ----------
    path : str or os.PathLike
        The raw file.
    width, height, channels : int
        The cube's sizes (Tolvaran's ``-x``, ``-y``, ``-c``).

    Returns
    -------
    Stack
        ``data`` (T 1, Z the number of cubes), no wavelengths.

    Raises
    ------
    StackError
        For sizes that are not positive, or a file that is no whole number of
        such cubes.

    Examples
    --------
    >>> import numpy as np, tempfile, pathlib
    >>> from tolvaran import io
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "cube.raw"
    >>> np.arange(2 * 4 * 3 * 8, dtype="<u2").tofile(path)  # two 4 x 3 cubes of 8 channels
    >>> io.read_raw(path, 4, 3, 8).data.shape
    (1, 2, 3, 4, 8)
    >>> io.read_raw(path, 4, 3, 7)
    Traceback (most recent call last):
    ...
    tolvaran.io.StackError: ...: 384 bytes is no whole number of 4 x 3 x 7 cubes of 16-bit values
    """
    path = os.fspath(path)
    if min(width, height, channels) < 1:
        raise StackError(f"{path}: width, height and channels must be positive")
    plane = width * height * channels * 2
    size = os.path.getsize(path)
    if size == 0 or size % plane:
        raise StackError(
            f"{path}: {size} bytes is no whole number of {width} x {height} x {channels} cubes of 16-bit values"
        )
    data = np.fromfile(path, dtype="<u2").astype(np.uint16, copy=False)
    stack = Stack(data.reshape(1, size // plane, height, width, channels), None, "Z" if size > plane else "", path)
    return stack


def _arrange(data: np.ndarray, axes: str, path: str) -> Stack:
    data = _as_uint16(data, path)
    shape = data.shape
    if axes.count("Y") != 1 or axes.count("X") != 1:
        raise StackError(f"{path}: the image has no single Y and X axes (axes {axes})")
    candidates = [i for i, a in enumerate(axes) if a in _SPECTRAL_AXES]
    long_ones = [i for i in candidates if shape[i] > 1]
    if len(long_ones) > 1:
        names = ", ".join(_axis_name(axes[i]) for i in long_ones)
        raise StackError(f"{path}: more than one axis could be the spectrum ({names}); save one lambda stack per file")
    spectral = long_ones[0] if long_ones else None
    for i, axis in enumerate(axes):
        if shape[i] > 1 and i != spectral and axis not in "TZYX":
            raise StackError(f"{path}: cannot unmix along the {_axis_name(axis)} axis (axes {axes})")
        if shape[i] > 1 and axis in "TZ" and axes.count(axis) > 1:
            raise StackError(f"{path}: the {_axis_name(axis)} axis appears twice (axes {axes})")
    # Keep T, Z, Y, X and the spectrum; every other axis has size 1.
    keep = [i for i, a in enumerate(axes) if (a in "TZYX" and axes.count(a) == 1) or i == spectral]
    data = data[tuple(slice(None) if i in keep else 0 for i in range(len(axes)))]
    kept = ["C" if i == spectral else axes[i] for i in keep]
    for axis in "TZ":
        if axis not in kept:
            data = data[np.newaxis]
            kept.insert(0, axis)
    if spectral is None:  # one channel
        data = data[..., np.newaxis]
        kept.append("C")
    data = np.ascontiguousarray(data.transpose([kept.index(a) for a in "TZYXC"]))
    series_axes = "".join(a for a in "TZ" if a in axes)
    return Stack(data, None, series_axes)


def _axis_name(axis: str) -> str:
    names = {"E": "lambda", "C": "channel", "S": "sample", "Q": "page", "I": "page", "T": "time", "Z": "z"}
    return names.get(axis, repr(axis))


def _as_uint16(data: np.ndarray, path: str) -> np.ndarray:
    if data.dtype.kind == "u" and data.dtype.itemsize <= 2:
        # ImageJ writes big-endian files: only the byte order changes.
        return data.astype(np.uint16, copy=False)
    if data.dtype.kind in "ui":
        if data.size and (data.min() < 0 or data.max() > 65535):
            raise StackError(
                f"{path}: values from {data.min()} to {data.max()} do not fit 16 bits without a change;"
                " tolvaran unmixes 16-bit stacks"
            )
        return data.astype(np.uint16)
    raise StackError(f"{path}: the values are {data.dtype}; tolvaran unmixes 8- or 16-bit integer stacks")


def _ome_wavelengths(xml: str, series: int, axes: str) -> np.ndarray | None:
    try:
        root = ET.fromstring(xml)
    except ET.ParseError:
        return None
    images = [e for e in root if _local(e.tag) == "Image"]
    if series >= len(images):
        return None
    image = images[series]
    if "E" in axes:
        refs = {e.attrib.get("ID") for e in image.iter() if _local(e.tag) == "AnnotationRef"}
        return _modulo_wavelengths(root, refs)
    pixels = next((e for e in image if _local(e.tag) == "Pixels"), None)
    if pixels is None:
        return None
    values = []
    for channel in (e for e in pixels if _local(e.tag) == "Channel"):
        if "EmissionWavelength" not in channel.attrib:
            return None
        value = _nm(channel.attrib["EmissionWavelength"], channel.attrib.get("EmissionWavelengthUnit", "nm"))
        if value is None:
            return None
        values.append(value)
    return _checked(values)


def _modulo_wavelengths(root, refs) -> np.ndarray | None:
    for annotation in root.iter():
        if _local(annotation.tag) != "XMLAnnotation" or annotation.attrib.get("ID") not in refs:
            continue
        for along in annotation.iter():
            if not _local(along.tag).startswith("ModuloAlong") or along.attrib.get("Type") != "lambda":
                continue
            unit = along.attrib.get("Unit", "nm")
            if "Start" in along.attrib:
                start = float(along.attrib["Start"])
                step = float(along.attrib.get("Step", 1))
                end = float(along.attrib.get("End", start))
                if step <= 0 or end < start:
                    return None
                count = int(math.floor((end - start) / step + 1e-9)) + 1
                values = [_nm(str(start + i * step), unit) for i in range(count)]
            else:
                values = [_nm(label.text or "", unit) for label in along if _local(label.tag) == "Label"]
            if any(v is None for v in values):
                return None
            return _checked(values)
    return None


_LABEL_NM = re.compile(r"(\d+(?:\.\d*)?)\s*nm\b", re.IGNORECASE)


def _imagej_wavelengths(metadata: dict) -> np.ndarray | None:
    """Wavelengths from the channels' slice labels ("520 nm", "520"), which
    ImageJ keeps per slice, channel fastest."""
    labels = metadata.get("Labels")
    channels = int(metadata.get("channels", 1))
    if not labels or len(labels) < channels:
        return None
    values = []
    for label in labels[:channels]:
        label = str(label).strip()
        match = _LABEL_NM.search(label)
        value = _nm(match.group(1), "nm") if match else _nm(label, "nm")
        if value is None:
            return None
        values.append(value)
    return _checked(values)


def _nm(text: str, unit: str) -> float | None:
    try:
        value = float(text)
    except ValueError:
        return None
    factor = _UNITS_TO_NM.get(unit.strip())
    return None if factor is None else value * factor


def _checked(values) -> np.ndarray | None:
    """The values as wavelengths, or None when they cannot be: light a
    microscope detects lies between 100 nm and 10 um, which also tells
    wavelengths from the plain indices some files label an axis with."""
    array = np.asarray(values, dtype=np.float64)
    if array.size == 0 or not np.all(np.isfinite(array)) or np.any(array < 100) or np.any(array > 10000):
        return None
    if len(np.unique(array)) != array.size:
        return None
    return array


def _local(tag: str) -> str:
    return tag.rsplit("}", 1)[-1]


# Results ---------------------------------------------------------------------


@dataclasses.dataclass
class ResultFile:
    abundances: np.ndarray  # float32, (T, Z, K, Y, X) with the file's T and Z only
    axes: str
    names: list
    spectra: np.ndarray | None  # channels x K (the first plane's with per-plane spectra)
    wavelengths: np.ndarray | None
    peaks: list | None  # the channels' emission wavelengths: each component's peak
    record: dict  # the whole metadata record of the file


def write_result(path: str | os.PathLike, abundances: np.ndarray, names: list[str], series_axes: str, record: dict,
                 peaks: list[float] | None = None) -> None:
    """Writes abundances as an OME-TIFF of float32 channels.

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

    Returns
    -------
    None

    Raises
    ------
    ValueError
        For a record with values JSON cannot hold.
    OSError
        When the file cannot be written.

    Examples
    --------
    >>> import numpy as np, tempfile, pathlib
    >>> from tolvaran import io
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "result.ome.tif"
    >>> amounts = np.ones((1, 1, 4, 5, 2))
    >>> io.write_result(path, amounts, ["510 nm", "600 nm"], "", {"spectra": [[1, 0], [0, 1]]}, [510.0, 600.0])
    >>> io.read_result(path).names
    ['510 nm', '600 nm']
    """
    data = np.asarray(abundances, dtype=np.float32).transpose(0, 1, 4, 2, 3)
    index = tuple(slice(None) if a in series_axes else 0 for a in "TZ")
    data = np.ascontiguousarray(data[index])
    axes = "".join(a for a in "TZ" if a in series_axes) + "CYX"
    channel = {"Name": list(names)}
    if peaks is not None:
        channel["EmissionWavelength"] = [float(p) for p in peaks]
        channel["EmissionWavelengthUnit"] = ["nm"] * len(names)
    metadata = {
        "axes": axes,
        "Name": "tolvaran abundances",
        "Description": json.dumps(record, allow_nan=False),
        "Channel": channel,
    }
    tifffile.imwrite(
        os.fspath(path),
        data,
        ome=True,
        photometric="minisblack",
        metadata=metadata,
        bigtiff=data.nbytes > 2**32 - 2**25,
    )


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
        spectra), ``wavelengths``, ``peaks`` and the whole ``record``.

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
    )


def provenance_path(result_path: str | os.PathLike) -> Path:
    """The provenance record beside a result.

    Parameters
    ----------
    result_path : str or os.PathLike
        The result file.

    Returns
    -------
    pathlib.Path
        ``OUT.provenance.json`` for ``OUT.ome.tif`` (``.ome.tiff``, ``.tif``,
        ``.tiff``), or the name with ``.provenance.json`` added.

    Raises
    ------
    TypeError
        For something that is no path.

    Examples
    --------
    >>> from tolvaran import io
    >>> io.provenance_path("/data/run7.ome.tif").as_posix()
    '/data/run7.provenance.json'
    """
    result_path = Path(result_path)
    name = result_path.name
    for suffix in (".ome.tiff", ".ome.tif", ".tiff", ".tif"):
        if name.lower().endswith(suffix):
            name = name[: -len(suffix)]
            break
    return result_path.with_name(name + ".provenance.json")


def write_provenance(result_path: str | os.PathLike, record: dict) -> Path:
    """Writes a provenance record beside a result, as indented JSON.

    Parameters
    ----------
    result_path : str or os.PathLike
        The result file; the record goes to :func:`provenance_path` of it.
    record : dict
        The record; not-a-number values are refused.

    Returns
    -------
    pathlib.Path
        Where the record went.

    Raises
    ------
    ValueError
        For values JSON cannot hold.
    OSError
        When the file cannot be written.

    Examples
    --------
    >>> import json, tempfile, pathlib
    >>> from tolvaran import io
    >>> where = io.write_provenance(pathlib.Path(tempfile.mkdtemp()) / "out.ome.tif", {"components": ["a"]})
    >>> where.name, json.loads(where.read_text())
    ('out.provenance.json', {'components': ['a']})
    """
    path = provenance_path(result_path)
    with open(path, "w", encoding="utf-8") as file:
        json.dump(record, file, indent=2, allow_nan=False)
        file.write("\n")
    return path


def sha256_of(path: str | os.PathLike) -> str:
    """The SHA-256 of a file's bytes, as hexadecimal digits, read a MiB at a time.

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Returns
    -------
    str
        64 hexadecimal digits.

    Raises
    ------
    OSError
        When the file cannot be read.

    Examples
    --------
    >>> import tempfile, pathlib
    >>> from tolvaran import io
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "empty"
    >>> path.write_bytes(b"")
    0
    >>> io.sha256_of(path)
    'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'
    """
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()
