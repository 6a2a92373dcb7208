"""Files written whole or not at all."""

from __future__ import annotations

import contextlib
import os
import tempfile
from collections.abc import Callable
from typing import BinaryIO


def replace_atomically(path: str | os.PathLike, write: Callable[[BinaryIO], object]) -> None:
    """Calls ``write(handle)`` on a new file beside ``path``, then moves it over ``path``.

    Readers see the earlier file or the whole new one, never a part. A
    failure removes the new file; a kill leaves it as ``.NAME.*.tmp`` beside.
    The new file keeps the earlier one's permissions.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write or replace.
    write : callable
        Writes the whole content into the binary handle it is given.

    Returns
    -------
    None

    Raises
    ------
    OSError
        When the file cannot be written, naming ``path``; any earlier file of
        that name is unchanged. Whatever ``write`` raises, after the new file
        is removed.

    Examples
    --------
    >>> import tempfile, pathlib
    >>> from tolvaran import io
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "table.csv"
    >>> io.replace_atomically(path, lambda handle: handle.write(b"a,b\\n"))
    >>> path.read_bytes(), sorted(p.name for p in path.parent.iterdir())
    (b'a,b\\n', ['table.csv'])
    """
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
