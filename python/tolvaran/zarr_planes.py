"""The OME-Zarr command's steps that need whole planes: the stack command's own, on planes read from the store.

``--gain`` (the residual's noise), Z and T series, ``--plane`` and ``--per-plane`` each need every pixel of a plane
at once (the refined search, ``--components auto``, ``--threshold auto``, known spectra, a given ``--offset`` and
``--dark`` run on the cluster for a single plane, but with any of these they come here too), so the command
reads the store's planes into the calling process and runs the stack command's steps there (the same functions,
the same bits as on an OME-TIFF of the same values), and writes the OME-Zarr result with its provenance and residual inside it, made aside and moved into
place whole, as the cluster run's result is.
"""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import tempfile
import types

import numpy as np

__all__ = ["available_memory", "memory_needed", "needs_whole_planes", "plane_count", "read_stack",
           "searched_on_cluster", "values_sha256", "write_result"]

# The series' axes in NGFF's order, around the channels.
_ORDER = "tczyx"


def searched_on_cluster(args) -> list[str]:
    """The options of ``args`` whose search the cluster runs on its bounded sample (a single plane only).

    Parameters
    ----------
    args : argparse.Namespace
        The ``unmix`` command's arguments.

    Returns
    -------
    list of str
        The options as the command's notes name them, ``[]`` for the fixed
        search.

    Examples
    --------
    >>> import types
    >>> from tolvaran import zarr_planes
    >>> args = types.SimpleNamespace(refine=False, components=6, threshold=0.1, spectra=None, free=0, library=None)
    >>> zarr_planes.searched_on_cluster(args)
    ['--components 6']
    """
    given = []
    if args.refine:
        given.append("--refine")
    # The fixed search finds 2 to 4 components, or estimates the count below 2; the rest is the refined search's.
    if args.components == "auto" or (isinstance(args.components, int) and args.components > 4):
        given.append(f"--components {args.components}")
    if args.threshold == "auto":
        given.append("--threshold auto")
    for name in ("spectra", "free", "library"):
        if getattr(args, name):
            given.append(f"--{name}")
    return given


def needs_whole_planes(args, plane_count: int) -> list[str]:
    """The options of ``args`` (and a store of ``plane_count`` planes) that the cluster run cannot take, with the
    search's options beside them ([] when the cluster takes them all)."""
    given = []
    if args.plane:
        given.append("--plane")
    if args.per_plane:
        given.append("--per-plane")
    # A given offset or a dark frame is taken away chunk by chunk on the workers; a gain is for the residual, which
    # only the whole planes' result holds.
    if args.gain != "auto":
        given.append("--gain")
    if plane_count > 1:
        given.append(f"a series of {plane_count} planes")
    return searched_on_cluster(args) + given if given else []


def _axes(path):
    from . import ome_zarr

    attrs = ome_zarr._attrs(path)
    multiscales = attrs["multiscales"][0]
    axes = [axis["name"] if isinstance(axis, dict) else axis for axis in multiscales["axes"]]
    return attrs, axes, multiscales["datasets"][0]["path"]


def plane_count(path) -> int:
    """How many (t, z) planes the store's first level holds (1 when it cannot tell: the reader then says why)."""
    try:
        axes, shape = _shape(path)
        return int(np.prod([size for name, size in zip(axes, shape) if name in ("t", "z")], dtype=np.int64))
    except (OSError, KeyError, IndexError, TypeError, ValueError):
        return 1


def _shape(path):
    """(axes, shape) of the store's first level, from its metadata alone."""
    _, axes, dataset = _axes(path)
    with open(os.path.join(path, dataset, ".zarray"), encoding="utf-8") as handle:
        return axes, [int(size) for size in json.load(handle)["shape"]]


def memory_needed(path, components) -> int:
    """Bytes this process needs to unmix the store's planes as a stack (0 when the metadata cannot tell): the
    values (2 a sample), one plane's search and solve (about 11 a sample of a plane, measured with --refine at
    2048 x 2048 x 32), the float32 abundances and residual of every pixel, and Python's own 300 MiB."""
    try:
        axes, shape = _shape(path)
        sizes = dict(zip(axes, shape))
        pixels = sizes["y"] * sizes["x"] * sizes.get("t", 1) * sizes.get("z", 1)
        channels = sizes["c"]
    except (OSError, KeyError, IndexError, TypeError, ValueError):
        return 0
    k = components if isinstance(components, int) and 2 <= components <= 8 else 8
    return 2 * pixels * channels + 11 * sizes["y"] * sizes["x"] * channels + (4 * k + 4) * pixels + (300 << 20)


def available_memory() -> int:
    """What the system says a process can still take (MemAvailable), 0 where it does not say."""
    try:
        with open("/proc/meminfo", encoding="ascii") as handle:
            for line in handle:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return 0


def read_stack(path: str | os.PathLike):
    """The store's first level as the stack command's :class:`tolvaran.io.Stack`: uint16 (T, Z, Y, X, C).

    Parameters
    ----------
    path : str or os.PathLike
        An OME-Zarr (NGFF 0.4) image with axes c, y and x, and t and z of any size.

    Returns
    -------
    tolvaran.io.Stack
        With the wavelengths from the channels' labels, the pixel size, and the
        series' axes among T and Z that have more than one plane.

    Raises
    ------
    ValueError
        For what :func:`tolvaran.ome_zarr.read_image` refuses other than a series.

    Examples
    --------
    >>> import numpy as np, zarr, tempfile, pathlib
    >>> from tolvaran import zarr_planes
    >>> path = str(pathlib.Path(tempfile.mkdtemp()) / "series.zarr")
    >>> group = zarr.open_group(path, mode="w")
    >>> _ = group.create_dataset("0", data=np.zeros((16, 3, 8, 6), np.uint16), chunks=(1, 1, 4, 6))
    >>> group.attrs["multiscales"] = [{"version": "0.4", "axes": ["c", "z", "y", "x"], "datasets": [{"path": "0"}]}]
    >>> stack = zarr_planes.read_stack(path)
    >>> stack.data.shape, stack.series_axes
    ((1, 3, 8, 6, 16), 'Z')
    """
    import dask.array as da

    from . import io as stackio
    from . import ome_zarr

    try:
        attrs, axes, dataset = _axes(path)
    except (OSError, KeyError, IndexError, TypeError, ValueError) as error:
        raise ValueError(f"{path}: not an OME-Zarr image (no multiscales in .zattrs: {error})") from None
    if ome_zarr.is_unfinished(path, attrs):
        raise ValueError(f"{path}: an unfinished tolvaran result (its run was stopped); remove it")
    array = da.from_zarr(str(path), component=dataset)
    if array.ndim != len(axes) or len(set(axes)) != len(axes):
        raise ValueError(f"{path}: {array.ndim} dimensions, axes {axes}")
    for needed in ("c", "y", "x"):
        if needed not in axes:
            raise ValueError(f"{path}: no axis {needed!r} among {axes}")
    for name, size in zip(axes, array.shape):
        if name not in _ORDER and size != 1:
            raise ValueError(f"{path}: cannot unmix along the axis {name!r}")
    if array.dtype.kind != "u" or array.dtype.itemsize > 2:
        raise ValueError(f"{path}: values of {array.dtype}; the cube must be uint16 (or uint8)")
    values = np.asarray(array.compute(scheduler="threads"))
    for name in "tz":
        if name not in axes:
            values = values[np.newaxis]
            axes = [name] + axes
    values = values[tuple(slice(None) if name in _ORDER else 0 for name in axes)]
    axes = [name for name in axes if name in _ORDER]
    data = np.ascontiguousarray(np.transpose(values, [axes.index(name) for name in "tzyxc"]), dtype=np.uint16)
    wavelengths, pixel_size = ome_zarr.read_metadata(path)
    if wavelengths is not None and len(wavelengths) != data.shape[4]:
        wavelengths = None
    series = "".join(name.upper() for name, size in zip("tz", data.shape[:2]) if size > 1)
    return stackio.Stack(data=data, wavelengths=wavelengths, series_axes=series, path=os.path.abspath(path),
                         pixel_size=pixel_size)


def values_sha256(stack) -> str:
    """The SHA-256 of the stack's values as read (uint16, little-endian, T, Z, Y, X, C): a store's identity."""
    return hashlib.sha256(np.ascontiguousarray(stack.data, dtype="<u2").tobytes()).hexdigest()


def write_result(out: str | os.PathLike, abundances: np.ndarray, names: list[str], series_axes: str,
                 spectra: np.ndarray, pixel_size, provenance: dict, residual: np.ndarray | None = None) -> None:
    """Writes the OME-Zarr result of the stack command's steps, whole or not at all.

    Parameters
    ----------
    out : str or os.PathLike
        The result (``OUT.zarr``), checked beforehand by
        :func:`tolvaran.ome_zarr.check_output`.
    abundances : numpy.ndarray
        float32 (T, Z, Y, X, K); the T and Z axes in ``series_axes`` are kept,
        in NGFF's order (t, c, z, y, x).
    names : list of str
        The components' names (the channels' labels).
    series_axes : str
        ``""``, ``"T"``, ``"Z"`` or ``"TZ"``.
    spectra : numpy.ndarray
        Channels x K, or one such table per plane (``--per-plane``).
    pixel_size : tuple of (float, float, str) or None
        (x, y, unit).
    provenance : dict
        The run's record, kept in the ``tolvaran`` attributes.
    residual : numpy.ndarray, optional
        float32 fit residual over the noise, (T, Z, Y, X): the array
        ``residual`` of the store, with the same axes but c.

    Returns
    -------
    None

    Raises
    ------
    OSError
        When the store cannot be written; an earlier result is left whole.

    Examples
    --------
    >>> import numpy as np, tempfile, pathlib, zarr
    >>> from tolvaran import zarr_planes
    >>> out = pathlib.Path(tempfile.mkdtemp()) / "out.zarr"
    >>> zarr_planes.write_result(out, np.ones((1, 1, 4, 5, 2), np.float32), ["a", "b"], "", np.eye(2), None, {})
    >>> zarr.open_group(str(out), mode="r")["0"].shape
    (2, 4, 5)
    """
    import zarr

    from . import ome_zarr

    out = os.path.abspath(str(out).rstrip("/"))
    kept = [name for name in "tz" if name.upper() in series_axes]
    index = tuple(slice(None) if name.upper() in series_axes else 0 for name in "TZ")
    planes = abundances[index]  # (kept..., Y, X, K)
    # NGFF's order: t, c, z, y, x.
    order = (["t"] if "t" in kept else []) + ["c"] + (["z"] if "z" in kept else []) + ["y", "x"]
    source = kept + ["y", "x", "c"]
    image = np.ascontiguousarray(np.transpose(planes, [source.index(name) for name in order]), dtype=np.float32)
    k = len(names)
    flat = np.moveaxis(planes, -1, 0).reshape(k, -1)
    ranges = [(float(lo), float(hi)) for lo, hi in zip(flat.min(axis=1), flat.max(axis=1))]
    table = np.asarray(spectra, dtype=np.float64)
    plan = types.SimpleNamespace(components=k, spectra=table.tolist(), regions=[], messages=provenance.get(
        "messages", "") if isinstance(provenance.get("messages", ""), str) else "")
    made = tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.partial-", dir=os.path.dirname(out))
    try:
        group = zarr.open_group(made, mode="a")
        chunks = tuple(1 if name in "tcz" else min(size, 1024) for name, size in zip(order, image.shape))
        group.create_dataset("0", data=image, chunks=chunks)
        group.array("spectra", table)
        if residual is not None:
            group.array("residual", np.ascontiguousarray(residual[index], dtype=np.float32))

        def attributes(complete):
            attrs = ome_zarr._attributes(plan, names, pixel_size, {"provenance": provenance}, complete, ranges)
            multiscale = attrs["multiscales"][0]
            multiscale["axes"] = [{"name": name, "type": {"t": "time", "c": "channel", "z": "space"}[name]}
                                  for name in order[:-2]] + multiscale["axes"][1:]
            scale = multiscale["datasets"][0]["coordinateTransformations"][0]["scale"]
            multiscale["datasets"][0]["coordinateTransformations"][0]["scale"] = [1.0] * (len(order) - 2) + scale[1:]
            return attrs

        group.attrs.update(attributes(False))
        group.attrs.update(attributes(True))
        ome_zarr._move_into_place(made, out)
    except BaseException:
        shutil.rmtree(made, ignore_errors=True)
        raise
