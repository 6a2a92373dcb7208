"""The bounded sample of a cube that the refined search and the known-plus-free search see.

With ``search_pixels`` above 0 these searches see every t-th line and column of the cube (its first pixel and
then every t-th), t the smallest step whose pixels number at most ``search_pixels``: the whole cube when it holds
no more. The choice depends on the cube's sizes alone, so a run in one process and a run on a cluster given the
same bound search the same pixels and give the same bits; the cluster gathers only the sample.
"""

from __future__ import annotations

import numpy as np

__all__ = ["step", "thinned", "thinned_frame"]


def _count(size, step):
    return -(-size // step)


def step(height: int, width: int, search_pixels: int) -> int:
    """The sample's step for a cube of these sizes: 1 when it holds at most `search_pixels` pixels (or for 0)."""
    if search_pixels <= 0 or height * width <= search_pixels:
        return 1
    low, high = 1, max(height, width)  # the count shrinks as the step grows, to one pixel at the larger side
    while high - low > 1:
        middle = (low + high) // 2
        if _count(height, middle) * _count(width, middle) <= search_pixels:
            high = middle
        else:
            low = middle
    return high


def refused(height: int, width: int, search_pixels: int, gaussian: float) -> str:
    """Why the sample cannot stand for the cube, or ""."""
    if gaussian > 0.0 and step(height, width, search_pixels) > 1:
        return (f"the refined search smooths the whole cube, not a sample of it: search_pixels={search_pixels} thins "
                f"{height} x {width} pixels, so give gaussian=0 or a bound of at least {height * width} pixels")
    return ""


def thinned(cube, search_pixels: int, gaussian: float):
    """The sample of `cube` (height, width, channels) as a C-contiguous array; other objects as they are."""
    if not isinstance(cube, np.ndarray) or cube.ndim != 3 or cube.size == 0:
        return cube  # the engine says what is wrong with it
    height, width = cube.shape[:2]
    reason = refused(height, width, search_pixels, float(gaussian))
    if reason:
        raise ValueError(reason)
    t = step(height, width, search_pixels)
    return cube if t == 1 else np.ascontiguousarray(cube[::t, ::t])


def thinned_frame(offset, cube, search_pixels: int):
    """A dark frame given for `cube` (height x width, or the cube's shape) thinned as the cube is; any other
    offset (None, a number, one per channel, "auto") as it is."""
    if offset is None or isinstance(offset, str) or not isinstance(cube, np.ndarray) or cube.ndim != 3:
        return offset
    values = np.asarray(offset)
    if values.ndim < 2 or values.shape[:2] != cube.shape[:2]:
        return offset  # not a frame of this cube: subtract_offset says what is wrong with it
    t = step(cube.shape[0], cube.shape[1], search_pixels)
    return offset if t == 1 else np.ascontiguousarray(values[::t, ::t])
