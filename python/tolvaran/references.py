"""Known spectra from CSV files of (wavelength, intensity) rows, put onto a stack's channels."""

from __future__ import annotations

import csv
import dataclasses
import io
import os
from pathlib import Path

import numpy as np

__all__ = ["Reference", "ReferenceError", "read_reference", "spectra_for"]


class ReferenceError(ValueError):
    """A reference spectrum that cannot be read or used; the text says why."""


@dataclasses.dataclass
class Reference:
    name: str
    wavelengths: np.ndarray  # nm, increasing
    values: np.ndarray


def read_reference(path: str | os.PathLike) -> Reference:
    """Reads a reference spectrum from a text file.

    Rows of wavelength (nm) and intensity, separated by a comma, semicolon, tab
    or spaces. A header line, lines starting with ``#`` and empty lines are
    skipped. Rows may come in any order; outside the rows' range the spectrum
    is 0.

    Parameters
    ----------
    path : str or os.PathLike
        The file (CSV, TSV or text).

    Returns
    -------
    Reference
        ``name`` (the file's name without ``.csv``, ``.txt`` or ``.tsv``),
        ``wavelengths`` (nm, increasing) and ``values``.

    Raises
    ------
    ReferenceError
        For a file that cannot be read, a line that is not two numbers, fewer
        than two rows, a value that is not finite, a wavelength given twice or a
        spectrum of zeros; the text names the file and the line.

    Examples
    --------
    >>> import tempfile, pathlib
    >>> from tolvaran import references
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "egfp.csv"
    >>> _ = path.write_text("wavelength,emission\\n500,0.5\\n510,1.0\\n520,0.6\\n")
    >>> reference = references.read_reference(path)
    >>> reference.name, reference.wavelengths, reference.values
    ('egfp', array([500., 510., 520.]), array([0.5, 1. , 0.6]))
    """
    path = os.fspath(path)
    try:
        text = Path(path).read_text(encoding="utf-8-sig")
    except (OSError, UnicodeDecodeError) as error:
        raise ReferenceError(f"{path}: cannot read the file ({error})") from None
    lines = [line for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#")]
    rows = []
    for number, line in enumerate(lines, 1):
        fields = _split(line)
        try:
            values = [float(f) for f in fields]
        except ValueError:
            if number == 1 and not rows:  # a header
                continue
            raise ReferenceError(f"{path}: line '{line.strip()}' is not two numbers") from None
        if len(values) != 2:
            raise ReferenceError(
                f"{path}: line '{line.strip()}' has {len(values)} values; expected wavelength and intensity"
            )
        rows.append(values)
    if len(rows) < 2:
        raise ReferenceError(f"{path}: fewer than two (wavelength, intensity) rows")
    array = np.asarray(rows, dtype=np.float64)
    if not np.all(np.isfinite(array)):
        raise ReferenceError(f"{path}: a value is not a finite number")
    array = array[np.argsort(array[:, 0], kind="stable")]
    if np.any(np.diff(array[:, 0]) == 0):
        raise ReferenceError(f"{path}: a wavelength appears twice")
    if not np.any(array[:, 1] != 0):
        raise ReferenceError(f"{path}: the spectrum is zero everywhere")
    name = Path(path).name
    for suffix in (".csv", ".txt", ".tsv"):
        if name.lower().endswith(suffix):
            name = name[: -len(suffix)]
    return Reference(name, array[:, 0], array[:, 1])


def _split(line: str):
    for delimiter in (",", ";", "\t"):
        if delimiter in line:
            return [f.strip() for f in next(csv.reader(io.StringIO(line), delimiter=delimiter))]
    return line.split()


def resample(reference: Reference, wavelengths: np.ndarray) -> np.ndarray:
    """The reference's mean over each channel's band, peak scaled to 1.

    A channel's band reaches halfway to its neighbours (the outer channels as
    far out as inward). A detector channel gathers its whole band, so the mean
    keeps narrow features that sampling at the band centre would miss or
    exaggerate. The curve between rows is linear, and 0 outside them.

    Parameters
    ----------
    reference : Reference
        A spectrum of :func:`read_reference`.
    wavelengths : numpy.ndarray
        The channels' centres in nm, in any order.

    Returns
    -------
    numpy.ndarray
        float64, one mean per channel, in the order of ``wavelengths`` (not yet
        scaled: :func:`spectra_for` scales to a peak of 1).

    Raises
    ------
    ValueError
        For wavelengths that are not numbers.

    Examples
    --------
    >>> import numpy as np
    >>> from tolvaran import references
    >>> flat = references.Reference("flat", np.array([400.0, 700.0]), np.array([1.0, 1.0]))
    >>> references.resample(flat, np.array([500.0, 510.0, 520.0]))
    array([1., 1., 1.])
    """
    wavelengths = np.asarray(wavelengths, dtype=np.float64)
    order = np.argsort(wavelengths)
    centres = wavelengths[order]
    if centres.size == 1:
        edges = np.array([centres[0] - 0.5, centres[0] + 0.5])
    else:
        mids = (centres[1:] + centres[:-1]) / 2
        edges = np.concatenate(([centres[0] - (mids[0] - centres[0])], mids, [centres[-1] + (centres[-1] - mids[-1])]))
    # 64 equal steps across each band, trapezoids between them.
    steps = 64
    t = np.linspace(0.0, 1.0, steps + 1)
    points = edges[:-1, None] + (edges[1:] - edges[:-1])[:, None] * t[None, :]
    curve = np.interp(points, reference.wavelengths, reference.values, left=0.0, right=0.0)
    means = (curve[:, :-1] + curve[:, 1:]).sum(axis=1) / (2 * steps)
    values = np.empty_like(means)
    values[order] = means
    return values


def spectra_for(references: list[Reference], wavelengths: np.ndarray | None, channels: int) -> np.ndarray:
    """The references as spectra (channels x K) for a stack.

    With the stack's wavelengths each reference is resampled onto them
    (:func:`resample`). Without, a reference must have exactly one row per
    channel, and its rows are taken as the channels in order. Each column is
    scaled to a peak of 1.

    Parameters
    ----------
    references : list of Reference
        The reference spectra, one per component.
    wavelengths : numpy.ndarray or None
        The stack's wavelengths in nm, one per channel, or None.
    channels : int
        The stack's channel count.

    Returns
    -------
    numpy.ndarray
        float64, channels x K, C-contiguous.

    Raises
    ------
    ReferenceError
        For a reference with no emission within the stack's wavelengths, or,
        without wavelengths, one whose row count is not the channel count.

    Examples
    --------
    >>> import numpy as np
    >>> from tolvaran import references
    >>> green = references.Reference("green", np.array([490.0, 510.0, 530.0]), np.array([0.0, 2.0, 0.0]))
    >>> red = references.Reference("red", np.array([580.0, 600.0, 620.0]), np.array([0.0, 4.0, 0.0]))
    >>> spectra = references.spectra_for([green, red], np.arange(480.0, 640.0, 10.0), 16)
    >>> spectra.shape, spectra.max(axis=0), np.argmax(spectra, axis=0)
    ((16, 2), array([1., 1.]), array([ 3, 12]))
    """
    columns = []
    for reference in references:
        if wavelengths is not None:
            values = resample(reference, wavelengths)
            peak = np.max(np.abs(values))
            if peak == 0:
                raise ReferenceError(
                    f"{reference.name}: no emission within the stack's wavelengths"
                    f" {np.min(wavelengths):g} to {np.max(wavelengths):g} nm"
                )
        else:
            if reference.values.size != channels:
                raise ReferenceError(
                    f"{reference.name}: the stack carries no wavelengths and has {channels} channels,"
                    f" the reference {reference.values.size} rows; give the stack's wavelengths"
                    " (--wavelengths) or one row per channel"
                )
            values = reference.values.copy()
            peak = np.max(np.abs(values))
        columns.append(values / peak)
    return np.ascontiguousarray(np.stack(columns, axis=1))
