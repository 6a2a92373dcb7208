"""Stack files: TIFF, ImageJ hyperstacks, OME-TIFF and raw cubes in; OME-TIFF results out.

A stack is held as one uint16 array of shape (T, Z, Y, X, C): time points,
z planes, lines, pixels, channels, the channel fastest, so that every plane
``stack.data[t, z]`` is a cube as :func:`tolvaran.unmix` takes it, without a
copy. ``wavelengths`` are the channels' emission wavelengths in nm, when the
file carries them.
"""

from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import json
import math
import os
import re
import tempfile
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape as _xml_escape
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
    "component_names",
    "is_own_result",
    "is_own_provenance",
    "replace_atomically",
    "wavelengths_from_labels",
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
    # (x, y, unit) of a pixel, when the file says: kept in the results.
    pixel_size: tuple | None = None
    # What reading changed or chose, for the caller to say.
    notes: list = dataclasses.field(default_factory=list)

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


def read_stack(path, series: int = 0) -> Stack:
    """Reads a TIFF, ImageJ hyperstack or OME-TIFF lambda stack.

    The spectral axis is the lambda axis, else the channel axis, else the
    samples of a pixel, else the pages of a plain multi-page TIFF. T and Z
    become planes; any other axis longer than 1 is refused. A file that
    cannot be read raises :class:`StackError` whatever is wrong inside it.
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
            _check_readable(tif, s, path)
            data = s.asarray()
            wavelengths = pixel_size = None
            if tif.is_ome and tif.ome_metadata:
                image = _ome_image(tif.ome_metadata, s, len(tif.series), series)
                if image is not None:
                    wavelengths = _ome_wavelengths(*image, axes, s.shape)
                    pixel_size = _ome_pixel_size(image[1])
            elif tif.is_imagej and tif.imagej_metadata:
                wavelengths = _imagej_wavelengths(tif.imagej_metadata)
                pixel_size = _imagej_pixel_size(tif.imagej_metadata, s.keyframe)
    except (StackError, OSError, MemoryError):
        raise
    except Exception as error:  # noqa: BLE001 - a damaged file raises anything from inside tifffile
        text = " ".join(str(error).split())[:200] or type(error).__name__
        raise StackError(f"{path}: cannot read the file as TIFF ({text})") from None
    stack = _arrange(data, axes, path)
    stack.path = path
    stack.pixel_size = pixel_size
    if wavelengths is not None and len(wavelengths) == stack.channels:
        stack.wavelengths = wavelengths
    return stack


def _check_readable(tif, series, path: str) -> None:
    """Refuses, before any allocation, what cannot be decoded here or what
    the file's own sizes cannot hold: a damaged header must not size memory."""
    keyframe = series.keyframe
    compression = keyframe.compression
    try:
        tifffile.TIFF.DECOMPRESSORS[compression]
    except KeyError:
        name = getattr(compression, "name", str(compression))
        raise StackError(
            f"{path}: the image is {name}-compressed, and reading it needs the Python package imagecodecs,"
            " which Debian 12 does not package (pip install imagecodecs, or save the stack uncompressed)"
        ) from None
    # An OME series may keep its planes in other files beside this one.
    files = {os.path.abspath(path)}
    with contextlib.suppress(Exception):
        files.update(os.path.abspath(page.parent.filehandle.path) for page in series.pages if page is not None)
    size = sum(os.path.getsize(f) for f in files if os.path.isfile(f))
    wanted = int(np.prod(series.shape, dtype=object)) * series.dtype.itemsize
    # Deflate packs at most about 1000:1, LZW some 1400:1 on a constant.
    limit = size if compression == 1 else 4096 * size
    if wanted > limit:
        raise StackError(
            f"{path}: the file describes {wanted} bytes of pixels, more than its {size} bytes can hold"
            " (a damaged file)"
        )


def read_raw(path, width: int, height: int, channels: int) -> Stack:
    """Reads raw cubes as Tolvaran does: 16-bit little-endian values, each
    pixel its channels, lines of pixels. A file of several cubes one after
    the other is a z series."""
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
    notes = []
    data = _as_uint16(data, path, notes)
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
    return Stack(data, None, series_axes, notes=notes)


def _axis_name(axis: str) -> str:
    names = {"E": "lambda", "C": "channel", "S": "sample", "Q": "page", "I": "page", "T": "time", "Z": "z"}
    return names.get(axis, repr(axis))


def _as_uint16(data: np.ndarray, path: str, notes: list) -> np.ndarray:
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
    if data.dtype.kind == "f":
        return _float_as_uint16(data, path, notes)
    raise StackError(f"{path}: the values are {data.dtype}; tolvaran unmixes 8- or 16-bit integer or float stacks")


def _float_as_uint16(data: np.ndarray, path: str, notes: list) -> np.ndarray:
    """Float stacks, as Fiji writes them after a background subtraction:
    rounded to whole grey levels, values below 0 taken as 0."""
    if data.size == 0:
        return data.astype(np.uint16)
    if not np.all(np.isfinite(data)):
        raise StackError(f"{path}: the {data.dtype} values include NaN or infinity")
    top = float(data.max())
    if top > 65535.5:
        raise StackError(
            f"{path}: {data.dtype} values reach {top:g}, beyond the 16-bit grey scale; scale the stack to"
            " 0 to 65535 first"
        )
    if 0 < top <= 1.0:
        raise StackError(
            f"{path}: {data.dtype} values from {float(data.min()):g} to {top:g} look normalised to 1;"
            " scale the stack to its grey levels (0 to 65535) first"
        )
    negative = int(np.count_nonzero(data < 0))
    rounded = np.rint(data)
    changed = bool(np.any(rounded != data))
    result = np.clip(rounded, 0, 65535).astype(np.uint16)
    said = [f"{data.dtype} values"] + (["rounded to whole grey levels"] if changed else [])
    if negative:
        said.append(f"{negative} below 0 taken as 0")
    if len(said) > 1:
        notes.append(f"{path}: " + ", ".join(said))
    return result


def _ome_image(xml: str, series, series_count: int, index: int):
    """(root, Image element) of the OME Image that tifffile's series `index`
    reads. Images without pixels in this file (metadata only, binary data)
    have no series, so the series' index alone may name another Image."""
    try:
        root = ET.fromstring(xml)
    except ET.ParseError:
        return None
    with_pixels = []
    for image in (e for e in root if _local(e.tag) == "Image"):
        pixels = next((e for e in image if _local(e.tag) == "Pixels"), None)
        if pixels is not None and any(_local(e.tag) == "TiffData" for e in pixels):
            with_pixels.append(image)
    if len(with_pixels) == series_count:
        return root, with_pixels[index]
    # Otherwise by the first page the Image's TiffData names.
    try:
        first = series.pages[0].index
    except (AttributeError, IndexError, TypeError):
        return None
    for image in with_pixels:
        pixels = next(e for e in image if _local(e.tag) == "Pixels")
        data = next(e for e in pixels if _local(e.tag) == "TiffData")
        if data.attrib.get("IFD", "0").strip() == str(first):
            return root, image
    return None


def _ome_wavelengths(root, image, axes: str, shape) -> np.ndarray | None:
    try:
        if "E" in axes:
            refs = {e.attrib.get("ID") for e in image.iter() if _local(e.tag) == "AnnotationRef"}
            return _modulo_wavelengths(root, refs, shape[axes.index("E")])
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
    except (ValueError, OverflowError):
        return None


def _modulo_wavelengths(root, refs, size: int) -> np.ndarray | None:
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
                if not all(math.isfinite(v) for v in (start, step, end)) or step <= 0 or end < start:
                    return None
                # The file's own numbers must not size the list: only as many as the axis has.
                count = math.floor((end - start) / step + 1e-9) + 1
                if count != size:
                    return None
                values = [_nm(str(start + i * step), unit) for i in range(count)]
            else:
                values = [_nm(label.text or "", unit) for label in along if _local(label.tag) == "Label"]
            if any(v is None for v in values):
                return None
            return _checked(values)
    return None


# OME's length units, as micrometres; the results keep the file's own unit.
_UNITS_TO_UM = {"nm": 1e-3, "µm": 1.0, "\u03bcm": 1.0, "um": 1.0, "mm": 1e3, "cm": 1e4, "m": 1e6, "Å": 1e-4}


def _ome_pixel_size(image) -> tuple | None:
    pixels = next((e for e in image if _local(e.tag) == "Pixels"), None)
    if pixels is None:
        return None
    return _pixel_size(pixels.attrib.get("PhysicalSizeX"), pixels.attrib.get("PhysicalSizeY"),
                       pixels.attrib.get("PhysicalSizeXUnit", "µm"), pixels.attrib.get("PhysicalSizeYUnit", "µm"))


def _imagej_pixel_size(metadata: dict, page) -> tuple | None:
    """ImageJ keeps the pixel size as the resolution tags (pixels per unit) and the unit."""
    unit = str(metadata.get("unit", "")).strip().replace("\\u00B5", "µ").replace("micron", "µm")
    try:
        x = page.tags["XResolution"].value
        y = page.tags["YResolution"].value
        return _pixel_size(x[1] / x[0], y[1] / y[0], unit, unit)
    except (KeyError, TypeError, IndexError, ZeroDivisionError):
        return None


def _pixel_size(x, y, unit_x, unit_y) -> tuple | None:
    try:
        x, y = float(x), float(y)
    except (TypeError, ValueError):
        return None
    unit_x, unit_y = str(unit_x).strip(), str(unit_y).strip()
    if unit_x not in _UNITS_TO_UM or unit_y not in _UNITS_TO_UM:
        return None
    if not (math.isfinite(x) and math.isfinite(y) and x > 0 and y > 0):
        return None
    if unit_y != unit_x:
        y = y * _UNITS_TO_UM[unit_y] / _UNITS_TO_UM[unit_x]
    return (x, y, "µm" if unit_x in ("um", "\u03bcm") else unit_x)


_LABEL_NM = re.compile(r"(\d+(?:\.\d*)?)\s*nm\b", re.IGNORECASE)


def _imagej_wavelengths(metadata: dict) -> np.ndarray | None:
    """Wavelengths from the channels' slice labels ("520 nm", "520"), which
    ImageJ keeps per slice, channel fastest."""
    labels = metadata.get("Labels")
    try:
        channels = int(metadata.get("channels", 1))
    except (TypeError, ValueError):
        return None
    if not isinstance(labels, (list, tuple)) or channels < 1 or len(labels) < channels:
        return None
    return wavelengths_from_labels(labels[:channels])


def wavelengths_from_labels(labels) -> np.ndarray | None:
    """The channels' wavelengths from labels such as "520 nm" or "520", or None."""
    values = []
    for label in labels:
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
    except (TypeError, ValueError):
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
    pixel_size: tuple | None = None  # (x, y, unit)


def write_result(path, abundances: np.ndarray, names, series_axes: str, record: dict, peaks=None,
                 pixel_size=None) -> None:
    """Writes abundances (T, Z, Y, X, K) as an OME-TIFF of float32 channels.

    Only the T and Z axes in ``series_axes`` are kept. Each channel is named
    by ``names``; ``peaks`` (nm), when known, become the channels' emission
    wavelengths; ``pixel_size`` (x, y, unit) the pixels' physical size.
    ``record`` (spectra, wavelengths, parameters) is the image's description,
    as JSON. The file is written beside ``path`` and moved over it when
    complete: a run that fails or is killed leaves an earlier file intact.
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


def is_own_result(path) -> bool:
    """Whether `path` is a result of :func:`write_result` (or an empty file):
    what a run may replace. Anything else is someone's data."""
    path = os.fspath(path)
    if os.path.getsize(path) == 0:
        return True
    try:
        with tifffile.TiffFile(path) as tif:
            description = tif.pages.first.description
        return description.startswith("<?xml") and 'Name="tolvaran abundances"' in description[:4096]
    except Exception:  # noqa: BLE001 - whatever the file is, it is not ours
        return False


def is_own_provenance(path) -> bool:
    """Whether `path` is a provenance record of ours (or an empty file), even
    one an earlier version left cut short."""
    with open(os.fspath(path), "rb") as handle:
        head = handle.read(256)
    return head == b"" or (head.lstrip().startswith(b"{") and b'"tolvaran"' in head)


def replace_atomically(path, write) -> None:
    """Calls write(handle) on a new file beside `path`, then moves it over
    `path`: readers see the earlier file or the whole new one, never a part.
    A failure removes the new file; a kill leaves it as .NAME.*.tmp beside."""
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=folder)
    try:
        try:
            mode = os.stat(path).st_mode & 0o777
        except FileNotFoundError:
            mode = 0o666 & ~_umask()
        with contextlib.suppress(OSError, AttributeError):
            os.fchmod(descriptor, mode)
        os.close(descriptor)
        # By name: tifffile wants a handle with a name.
        with open(temporary, "wb") as handle:
            write(handle)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, path)
    except OSError as error:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        # A full disk names no file: name the target, and say what stays.
        raise OSError(error.errno, f"{error.strerror or error}; any earlier file of that name is unchanged",
                      path) from None
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    _sync_folder(folder)


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _sync_folder(folder) -> None:
    with contextlib.suppress(OSError, AttributeError):
        descriptor = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)


def component_names(spectra, wavelengths, prefixes=None):
    """Each component after its peak: "520 nm", or "channel 7" (counting
    from 1) without wavelengths; a name given twice gets a count. Returns
    (names, peaks in nm or None)."""
    peaks = np.argmax(spectra, axis=0)
    names = []
    for k, peak in enumerate(peaks):
        name = f"{wavelengths[peak]:g} nm" if wavelengths is not None else f"channel {peak + 1}"
        if prefixes:
            name = f"{prefixes[k]} {name}"
        names.append(name)
    counts = {name: names.count(name) for name in names}
    seen = {}
    for k, name in enumerate(names):
        if counts[name] > 1:
            seen[name] = seen.get(name, 0) + 1
            names[k] = f"{name} ({seen[name]})"
    return names, (None if wavelengths is None else [float(wavelengths[p]) for p in peaks])


def read_result(path) -> ResultFile:
    """Reads back a result of :func:`write_result`."""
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


def provenance_path(result_path) -> Path:
    """The provenance record beside a result: out.ome.tif -> out.provenance.json."""
    result_path = Path(result_path)
    name = result_path.name
    for suffix in (".ome.tiff", ".ome.tif", ".tiff", ".tif"):
        if name.lower().endswith(suffix):
            name = name[: -len(suffix)]
            break
    return result_path.with_name(name + ".provenance.json")


def write_provenance(result_path, record: dict) -> Path:
    """Writes the provenance record beside a result, whole or not at all."""
    path = provenance_path(result_path)
    # Serialised first: a value JSON cannot hold fails before the file is touched.
    text = json.dumps(record, indent=2, allow_nan=False) + "\n"
    replace_atomically(path, lambda handle: handle.write(text.encode("ascii")))
    return path


def sha256_of(path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()
