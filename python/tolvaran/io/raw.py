"""Raw cubes in Tolvaran's layout in."""

from __future__ import annotations

import os

import numpy as np

from .stack import Stack, StackError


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
    tolvaran.io.stack.StackError: ...: 384 bytes is no whole number of 4 x 3 x 7 cubes of 16-bit values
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
