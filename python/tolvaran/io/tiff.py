"""TIFF, ImageJ hyperstacks and OME-TIFF lambda stacks in."""

from __future__ import annotations

import contextlib
import math
import os
import xml.etree.ElementTree as ET

import numpy as np
import tifffile

from .stack import Stack, StackError, _arrange, _checked, _nm, _pixel_size, wavelengths_from_labels


def read_stack(path: str | os.PathLike, series: int = 0) -> Stack:
    """Reads a TIFF, ImageJ hyperstack or OME-TIFF lambda stack.

    The spectral axis is the lambda axis, else the channel axis, else the
    samples of a pixel, else the pages of a plain multi-page TIFF. T and Z
    become planes; any other axis longer than 1 is refused. The channels'
    wavelengths come from the OME ``EmissionWavelength`` of each channel, an OME
    lambda modulo axis, or ImageJ slice labels such as ``520 nm``; the pixel
    size from the OME physical sizes or ImageJ's resolution and unit. Float
    stacks (as Fiji writes them after a background subtraction) are rounded to
    whole grey levels, values below 0 taken as 0, and ``notes`` says so.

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
        and Z), ``path``, ``pixel_size`` ((x, y, unit) or None) and ``notes``.

    Raises
    ------
    StackError
        For a file that is no TIFF or cannot be read whatever is wrong inside
        it, has no such series, no single Y and X axes, more than one axis
        that could be the spectrum, or values that do not fit 16 bits (integers
        beyond 0 to 65535, floats with NaN, beyond 65535 or normalised to 1);
        the text says why.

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


def _local(tag: str) -> str:
    return tag.rsplit("}", 1)[-1]
