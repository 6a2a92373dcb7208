"""Stack files: TIFF, ImageJ hyperstacks, OME-TIFF and raw cubes in; OME-TIFF results out.

A stack is held as one uint16 array of shape (T, Z, Y, X, C): time points,
z planes, lines, pixels, channels, the channel fastest, so that every plane
``stack.data[t, z]`` is a cube as :func:`tolvaran.unmix` takes it, without a
copy. ``wavelengths`` are the channels' emission wavelengths in nm, when the
file carries them.

The readers and writers live by format (``tiff``, ``raw``, ``results``,
``provenance``); every name is importable from here, as before.
"""

from __future__ import annotations

from .files import replace_atomically
from .provenance import (is_own_provenance, is_own_residual, provenance_path, residual_path, sha256_of,
                         write_provenance, write_residual)
from .raw import read_raw
from .results import ResultFile, is_own_result, read_result, write_result
from .stack import Stack, StackError, component_names, wavelengths_from_labels
from .tiff import read_stack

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
    "is_own_residual",
    "residual_path",
    "write_residual",
    "replace_atomically",
    "wavelengths_from_labels",
]
