"""Raw cubes in Tolvaran's layout in."""

from __future__ import annotations

import os

import numpy as np

from .stack import Stack, StackError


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
