"""The stack every reader gives: one uint16 array (T, Z, Y, X, C), its wavelengths and pixel size,
and the conversions and checks all formats share."""

from __future__ import annotations

import dataclasses
import math
import re
from collections.abc import Iterable

import numpy as np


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


# OME's length units, as micrometres; the results keep the file's own unit.
_UNITS_TO_UM = {"nm": 1e-3, "µm": 1.0, "\u03bcm": 1.0, "um": 1.0, "mm": 1e3, "cm": 1e4, "m": 1e6, "Å": 1e-4}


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


def wavelengths_from_labels(labels: Iterable[object]) -> np.ndarray | None:
    """The channels' wavelengths from labels such as ``"520 nm"`` or ``"520"``.

    Parameters
    ----------
    labels : iterable
        One label per channel.

    Returns
    -------
    numpy.ndarray or None
        float64 nm, one per channel; None when a label names no wavelength, or
        the values are no wavelengths a microscope detects (100 nm to 10 µm,
        each once).

    Examples
    --------
    >>> from tolvaran import io
    >>> io.wavelengths_from_labels(["520 nm", "530nm", "540"])
    array([520., 530., 540.])
    >>> io.wavelengths_from_labels(["1", "2", "3"]) is None  # indices, not wavelengths
    True
    """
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


def component_names(spectra: np.ndarray, wavelengths: np.ndarray | None,
                    prefixes: list[str] | None = None) -> tuple[list[str], list[float] | None]:
    """Each component named after its peak.

    Parameters
    ----------
    spectra : numpy.ndarray
        Channels x K.
    wavelengths : numpy.ndarray or None
        The channels' wavelengths in nm.
    prefixes : list of str, optional
        A word to put before each name (a known reference's name).

    Returns
    -------
    names : list of str
        ``"520 nm"``, or ``"channel 7"`` (counting from 1) without
        wavelengths; a name given twice gets a count.
    peaks : list of float or None
        Each component's peak in nm, None without wavelengths.

    Examples
    --------
    >>> import numpy as np
    >>> from tolvaran import io
    >>> spectra = np.array([[1.0, 0.0, 0.2], [0.1, 1.0, 1.0]])
    >>> io.component_names(spectra, np.array([510.0, 600.0]))
    (['510 nm', '600 nm (1)', '600 nm (2)'], [510.0, 600.0, 600.0])
    >>> io.component_names(spectra, None, ["EGFP", "mCherry", "free"])[0]
    ['EGFP channel 1', 'mCherry channel 2', 'free channel 2']
    """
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
