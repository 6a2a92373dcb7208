"""Known spectra from CSV files of (wavelength, intensity) rows, put onto a stack's channels."""

from __future__ import annotations

import csv
import dataclasses
import io
import os
import re
from pathlib import Path

import numpy as np

__all__ = ["Reference", "ReferenceSpectrumError", "read_reference", "spectra_for", "conditioning_notes"]


class ReferenceSpectrumError(ValueError):
    """A reference spectrum that cannot be read or used; the text says why."""


def __getattr__(name):
    # The old name shadowed the built-in ReferenceError; scripts may still catch it by that name.
    if name == "ReferenceError":
        import warnings

        warnings.warn("tolvaran.references.ReferenceError is now ReferenceSpectrumError", DeprecationWarning,
                      stacklevel=2)
        return ReferenceSpectrumError
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


@dataclasses.dataclass
class Reference:
    name: str
    wavelengths: np.ndarray  # nm, increasing
    values: np.ndarray
    path: str | None = None
    # The header of the column taken from a table of several, and what to say about it.
    column: str | None = None
    note: str | None = None


# Header words that name an emission column in spectra exports
# ("EGFP em", "emission", "mCherry_Em", "Fluorescence").
_EMISSION = re.compile(r"(?:^|[^a-z])(em|emi|emission|emission\w*|fluorescence)(?:$|[^a-z])", re.IGNORECASE)
_DECIMAL_COMMA = re.compile(r"^[-+]?\d*,\d+(?:[eE][-+]?\d+)?$")


def read_reference(path: str | os.PathLike) -> Reference:
    """Reads a reference spectrum from a text file.

    Rows of wavelength (nm) and intensity, separated by a comma, semicolon, tab
    or spaces; with semicolons, tabs or spaces a decimal comma is read as a
    point. A header line, lines starting with ``#`` and empty lines are
    skipped. A table of more columns (a spectra export: wavelength,
    excitation, emission, ...) gives the one column its header names as
    emission. Rows may come in any order; outside the rows' range the spectrum
    is 0.

    Parameters
    ----------
    path : str or os.PathLike
        The file (CSV, TSV or text).

    Returns
    -------
    Reference
        ``name`` (the file's name without ``.csv``, ``.txt`` or ``.tsv``),
        ``wavelengths`` (nm, increasing), ``values``, ``path``, and from a
        table of more columns the ``column`` taken and a ``note`` saying so.

    Raises
    ------
    ReferenceSpectrumError
        For a file that cannot be read, a line that is not two numbers, a
        table of more columns none (or more than one) of which is named as
        emission, fewer than two rows, a value that is not finite, a
        wavelength given twice or a spectrum of zeros; the text names the file
        and the line.

    Examples
    --------
    >>> import tempfile, pathlib
    >>> from tolvaran import references
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "egfp.csv"
    >>> _ = path.write_text("wavelength,emission\\n500,0.5\\n510,1.0\\n520,0.6\\n")
    >>> reference = references.read_reference(path)
    >>> reference.name, reference.wavelengths, reference.values
    ('egfp', array([500., 510., 520.]), array([0.5, 1. , 0.6]))
    >>> export = path.with_name("mcherry.csv")
    >>> _ = export.write_text("Wavelength,mCherry ex,mCherry em\\n600,0.2,0.9\\n610,0.1,1.0\\n")
    >>> table = references.read_reference(export)
    >>> table.column, table.values
    ('mCherry em', array([0.9, 1. ]))
    """
    path = os.fspath(path)
    try:
        text = Path(path).read_text(encoding="utf-8-sig")
    except (OSError, UnicodeDecodeError) as error:
        raise ReferenceSpectrumError(f"{path}: cannot read the file ({error})") from None
    lines = [line for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#")]
    delimiter = _delimiter(lines)
    header = None
    rows = []
    for number, line in enumerate(lines, 1):
        fields = _split(line, delimiter)
        try:
            values = [_number(f) for f in fields]
        except ValueError:
            if number == 1 and not rows:  # a header
                header = fields
                continue
            raise ReferenceSpectrumError(f"{path}: line '{line.strip()}' is not two numbers") from None
        rows.append((line, values))
    column, note = _column(path, header, rows)
    table = []
    for line, values in rows:
        if column is None and len(values) != 2:
            raise ReferenceSpectrumError(
                f"{path}: line '{line.strip()}' has {len(values)} values; expected wavelength and intensity"
                " (or a header line naming the emission column)"
            )
        if column is not None and (len(values) <= column or values[0] is None):
            raise ReferenceSpectrumError(f"{path}: line '{line.strip()}' has no value in the emission column")
        if values[0] is None:
            raise ReferenceSpectrumError(f"{path}: line '{line.strip()}' is not two numbers")
        value = values[1 if column is None else column]
        if value is None:
            if column is None:
                raise ReferenceSpectrumError(f"{path}: line '{line.strip()}' is not two numbers")
            continue  # an export leaves a dye's column empty outside its range
        table.append((values[0], value))
    if len(table) < 2:
        raise ReferenceSpectrumError(f"{path}: fewer than two (wavelength, intensity) rows")
    array = np.asarray(table, dtype=np.float64)
    if not np.all(np.isfinite(array)):
        raise ReferenceSpectrumError(f"{path}: a value is not a finite number")
    array = array[np.argsort(array[:, 0], kind="stable")]
    if np.any(array[1:, 0] == array[:-1, 0]):
        raise ReferenceSpectrumError(f"{path}: a wavelength appears twice")
    if not np.any(array[:, 1] != 0):
        raise ReferenceSpectrumError(f"{path}: the spectrum is zero everywhere")
    name = Path(path).name
    for suffix in (".csv", ".txt", ".tsv"):
        if name.lower().endswith(suffix):
            name = name[: -len(suffix)]
    return Reference(name, array[:, 0], array[:, 1], path, None if column is None else header[column], note)


def _number(field: str):
    """A field's number; an empty field is None (a gap in an export's column)."""
    if field == "":
        return None
    if _DECIMAL_COMMA.match(field):
        field = field.replace(",", ".")
    return float(field)


def _delimiter(lines):
    """The file's one delimiter: semicolon, tab, else comma, else spaces. A
    comma inside numbers separated by spaces (500,5 0,25) is a decimal comma."""
    for delimiter in (";", "\t"):
        if any(delimiter in line for line in lines):
            return delimiter
    data = lines[1:] if lines and not _numeric(lines[0].split()) else lines
    if data and all(len(line.split()) >= 2 and all(_DECIMAL_COMMA.match(f) or _plain(f) for f in line.split())
                    for line in data) and any("," in line for line in data):
        return None
    return "," if any("," in line for line in lines) else None


def _plain(field: str) -> bool:
    try:
        float(field)
        return True
    except ValueError:
        return False


def _numeric(fields) -> bool:
    return all(_plain(f) or _DECIMAL_COMMA.match(f) for f in fields)


def _split(line: str, delimiter):
    if delimiter is None:
        return line.split()
    return [f.strip() for f in next(csv.reader(io.StringIO(line), delimiter=delimiter))]


def _column(path, header, rows):
    """(index of the emission column, what to say), or (None, None) for plain two-column rows."""
    widths = {len(values) for _, values in rows}
    if not rows or widths == {2} or header is None or len(header) < 3:
        return None, None
    emission = [i for i, name in enumerate(header) if i > 0 and _EMISSION.search(name)]
    if len(emission) != 1:
        named = ", ".join(f"'{h}'" for h in header)
        raise ReferenceSpectrumError(
            f"{path}: a table of {len(header)} columns ({named}) and not one of them named as emission;"
            " keep the wavelength and emission columns only"
        )
    index = emission[0]
    return index, f"{path}: took the emission column '{header[index]}' of {len(header)} columns"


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
    ReferenceSpectrumError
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
        # Scaled by a power of two, which keeps every value's bits: the
        # resampling's sums stay far from overflow even for values near 1e308.
        exponent = int(np.frexp(np.max(np.abs(reference.values)))[1])
        reference = dataclasses.replace(reference, values=np.ldexp(reference.values, -exponent))
        if wavelengths is not None:
            values = resample(reference, wavelengths)
            peak = np.max(np.abs(values))
            if peak == 0:
                raise ReferenceSpectrumError(
                    f"{reference.name}: no emission within the stack's wavelengths"
                    f" {np.min(wavelengths):g} to {np.max(wavelengths):g} nm"
                )
        else:
            if reference.values.size != channels:
                raise ReferenceSpectrumError(
                    f"{reference.name}: the stack carries no wavelengths and has {channels} channels,"
                    f" the reference {reference.values.size} rows; give the stack's wavelengths"
                    " (--wavelengths) or one row per channel"
                )
            values = reference.values.copy()
            peak = np.max(np.abs(values))
        columns.append(values / peak)
    return np.ascontiguousarray(np.stack(columns, axis=1))


def conditioning_notes(spectra: np.ndarray, names: list[str]) -> list[str]:
    """A line for each pair of spectra so alike that their abundances trade off against each other.

    Such a pair has a cosine above 0.99 between its columns.

    Parameters
    ----------
    spectra : numpy.ndarray
        Channels x K, as :func:`spectra_for` gives.
    names : list of str
        One name per column, for the lines.

    Returns
    -------
    list of str
        One line per such pair, with its cosine and the spectra's condition
        number; empty when every pair is told apart.

    Examples
    --------
    >>> import numpy as np
    >>> from tolvaran import references
    >>> spectra = np.array([[1.0, 0.99, 0.0], [0.1, 0.12, 0.2], [0.0, 0.0, 1.0]])
    >>> notes = references.conditioning_notes(spectra, ["EGFP", "YFP", "mCherry"])
    >>> len(notes), notes[0][:50]
    (1, 'the references EGFP and YFP are nearly the same on')
    """
    unit = spectra / np.linalg.norm(spectra, axis=0)
    notes = []
    condition = np.linalg.cond(spectra)
    for i in range(spectra.shape[1]):
        for j in range(i + 1, spectra.shape[1]):
            cosine = float(unit[:, i] @ unit[:, j])
            if cosine > 0.99:
                notes.append(
                    f"the references {names[i]} and {names[j]} are nearly the same on these channels (cosine"
                    f" {cosine:.3f}, condition number {condition:.3g}): their abundances are poorly told apart and"
                    " carry the noise many times over"
                )
    return notes
