"""The provenance record beside a result."""

from __future__ import annotations

import hashlib
import json
import os
from pathlib import Path
from typing import TYPE_CHECKING

from .files import replace_atomically

if TYPE_CHECKING:
    import numpy as np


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


def residual_path(result_path: str | os.PathLike) -> Path:
    """The residual image beside a result.

    Parameters
    ----------
    result_path : str or os.PathLike
        The result file.

    Returns
    -------
    pathlib.Path
        ``OUT.residual.tif`` for ``OUT.ome.tif`` (as :func:`provenance_path`).

    Examples
    --------
    >>> from tolvaran import io
    >>> io.residual_path("/data/run7.ome.tif").as_posix()
    '/data/run7.residual.tif'
    """
    provenance = provenance_path(result_path)
    return provenance.with_name(provenance.name[: -len(".provenance.json")] + ".residual.tif")


RESIDUAL_DESCRIPTION = "tolvaran residual over the noise level"


def write_residual(result_path: str | os.PathLike, residual: np.ndarray) -> Path:
    """Writes the residual image beside a result, whole or not at all.

    Parameters
    ----------
    result_path : str or os.PathLike
        The result file; the image goes to :func:`residual_path` of it.
    residual : numpy.ndarray
        Each pixel's fit residual over its noise (float32, height x width, or
        one such plane per T and Z).

    Returns
    -------
    pathlib.Path
        Where the image went.

    Raises
    ------
    OSError
        When the file cannot be written; any earlier file of that name is
        unchanged.

    Examples
    --------
    >>> import numpy as np, tempfile, pathlib
    >>> from tolvaran import io
    >>> where = io.write_residual(pathlib.Path(tempfile.mkdtemp()) / "out.ome.tif", np.ones((4, 5), np.float32))
    >>> where.name, io.is_own_residual(where)
    ('out.residual.tif', True)
    """
    import tifffile

    path = residual_path(result_path)

    def write(handle):
        tifffile.imwrite(handle, residual, photometric="minisblack", description=RESIDUAL_DESCRIPTION,
                         metadata=None)

    replace_atomically(path, write)
    return path


def is_own_residual(path: str | os.PathLike) -> bool:
    """Whether ``path`` is a residual image of ours (or an empty file): what a run may replace.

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
        When the file cannot be read.

    Examples
    --------
    >>> import tempfile, pathlib
    >>> from tolvaran import io
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "out.residual.tif"
    >>> _ = path.write_bytes(b"II*\\x00 someone else's picture")
    >>> io.is_own_residual(path)
    False
    """
    with open(os.fspath(path), "rb") as handle:
        head = handle.read(4096)
    return head == b"" or RESIDUAL_DESCRIPTION.encode() in head


def write_provenance(result_path: str | os.PathLike, record: dict) -> Path:
    """Writes a provenance record beside a result, as indented JSON, whole or not at all.

    Parameters
    ----------
    result_path : str or os.PathLike
        The result file; the record goes to :func:`provenance_path` of it.
    record : dict
        The record; not-a-number values are refused before the file is
        touched.

    Returns
    -------
    pathlib.Path
        Where the record went.

    Raises
    ------
    ValueError
        For values JSON cannot hold.
    OSError
        When the file cannot be written; any earlier record is unchanged.

    Examples
    --------
    >>> import json, tempfile, pathlib
    >>> from tolvaran import io
    >>> where = io.write_provenance(pathlib.Path(tempfile.mkdtemp()) / "out.ome.tif", {"components": ["a"]})
    >>> where.name, json.loads(where.read_text())
    ('out.provenance.json', {'components': ['a']})
    """
    path = provenance_path(result_path)
    # Serialised first: a value JSON cannot hold fails before the file is touched.
    text = json.dumps(record, indent=2, allow_nan=False) + "\n"
    replace_atomically(path, lambda handle: handle.write(text.encode("ascii")))
    return path


def is_own_provenance(path: str | os.PathLike) -> bool:
    """Whether ``path`` is a provenance record of ours (or an empty file), even one an earlier version left cut short.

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
        When the file cannot be read.

    Examples
    --------
    >>> import tempfile, pathlib
    >>> from tolvaran import io
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "notes.provenance.json"
    >>> _ = path.write_text('{"tolvaran": "0.1", "comp')  # cut short
    >>> io.is_own_provenance(path)
    True
    """
    with open(os.fspath(path), "rb") as handle:
        head = handle.read(256)
    return head == b"" or (head.lstrip().startswith(b"{") and b'"tolvaran"' in head)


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
