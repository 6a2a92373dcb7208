"""The provenance record beside a result."""

from __future__ import annotations

import hashlib
import json
import os
from pathlib import Path

from .files import replace_atomically


def provenance_path(result_path) -> Path:
    """The provenance record beside a result: out.ome.tif -> out.provenance.json."""
    result_path = Path(result_path)
    name = result_path.name
    for suffix in (".ome.tiff", ".ome.tif", ".tiff", ".tif"):
        if name.lower().endswith(suffix):
            name = name[: -len(suffix)]
            break
    return result_path.with_name(name + ".provenance.json")


def residual_path(result_path) -> Path:
    """The residual image beside a result: out.ome.tif -> out.residual.tif."""
    provenance = provenance_path(result_path)
    return provenance.with_name(provenance.name[: -len(".provenance.json")] + ".residual.tif")


RESIDUAL_DESCRIPTION = "tolvaran residual over the noise level"


def write_residual(result_path, residual) -> Path:
    """Writes the residual image beside a result, whole or not at all."""
    import tifffile

    path = residual_path(result_path)

    def write(handle):
        tifffile.imwrite(handle, residual, photometric="minisblack", description=RESIDUAL_DESCRIPTION,
                         metadata=None)

    replace_atomically(path, write)
    return path


def is_own_residual(path) -> bool:
    """Whether `path` is a residual image of ours (or an empty file)."""
    with open(os.fspath(path), "rb") as handle:
        head = handle.read(4096)
    return head == b"" or RESIDUAL_DESCRIPTION.encode() in head


def write_provenance(result_path, record: dict) -> Path:
    """Writes the provenance record beside a result, whole or not at all."""
    path = provenance_path(result_path)
    # Serialised first: a value JSON cannot hold fails before the file is touched.
    text = json.dumps(record, indent=2, allow_nan=False) + "\n"
    replace_atomically(path, lambda handle: handle.write(text.encode("ascii")))
    return path


def is_own_provenance(path) -> bool:
    """Whether `path` is a provenance record of ours (or an empty file), even
    one an earlier version left cut short."""
    with open(os.fspath(path), "rb") as handle:
        head = handle.read(256)
    return head == b"" or (head.lstrip().startswith(b"{") and b'"tolvaran"' in head)


def sha256_of(path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()
