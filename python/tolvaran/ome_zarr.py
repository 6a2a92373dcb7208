"""OME-Zarr (NGFF 0.4) in and out for the unmixing on a Dask cluster.

    python3 -m tolvaran unmix IN.zarr --out OUT.zarr --local-workers 2 --memory-limit 2GiB
    python3 -m tolvaran unmix IN.zarr --out OUT.zarr --scheduler tcp://host:8786

IN.zarr is an image of axes c, y, x (t and z, when present, of size 1); its
first resolution level is unmixed. OUT.zarr is an image of axes c, y, x, one
channel per component, holding float32 abundances as the TIFF path does, with
the spectra as its array ``spectra`` (channels x K, float64) and in its
attributes. Progress goes to standard error.

OUT.zarr is written aside, as .OUT.zarr.partial-* in the same folder, marked
unfinished, and moved into place (swapped with an earlier result in one step
where the system can) only when every chunk is written: a run that fails
leaves an earlier result intact, one that is killed leaves it intact too, and
the unfinished store beside it, which no run takes as input.
"""

from __future__ import annotations

import contextlib
import ctypes
import json
import os
import re
import shutil
import tempfile
from typing import TYPE_CHECKING, Callable

import numpy as np

if TYPE_CHECKING:  # for the annotations only: the cluster parts load when a run needs them
    import dask.array
    import distributed

__all__ = ["is_ome_zarr", "read_image", "read_metadata", "write_unmixed", "is_own_result",
           "check_output"]


def is_ome_zarr(path: str | os.PathLike) -> bool:
    """Whether ``path`` names an OME-Zarr image: a name ending in ``.zarr``, or a folder with ``.zattrs``.

    Parameters
    ----------
    path : str or os.PathLike
        The path given on the command line.

    Returns
    -------
    bool

    Raises
    ------
    TypeError
        For something that is no path.

    Examples
    --------
    >>> from tolvaran import ome_zarr
    >>> ome_zarr.is_ome_zarr("cube.zarr/"), ome_zarr.is_ome_zarr("stack.ome.tif")
    (True, False)
    """
    path = str(path)
    return path.rstrip("/").endswith(".zarr") or os.path.isfile(os.path.join(path, ".zattrs"))


def _attrs(path):
    with open(os.path.join(path, ".zattrs"), encoding="utf-8") as handle:
        return json.load(handle)


def read_image(path: str | os.PathLike, chunk: int | None = None) -> dask.array.Array:
    """The first level of the NGFF image at ``path`` as a dask array (height, width, channels).

    Parameters
    ----------
    path : str or os.PathLike
        An OME-Zarr (NGFF 0.4) image with axes c, y and x; t and z, if any, of
        size 1.
    chunk : int, optional
        Rechunk lines and columns to this many pixels (default: the image's
        chunks); the channels are always one chunk.

    Returns
    -------
    dask.array.Array
        uint16, (height, width, channels); uint8 and big-endian values are
        read as the same uint16 values, as the TIFF path reads them.

    Raises
    ------
    ValueError
        For a folder that is not an OME-Zarr image, an unfinished tolvaran
        result, missing c, y or x axes, more than one t or z plane, values
        that are not uint16 (or uint8), and chunks larger than a worker
        should hold (4 GiB).

    Examples
    --------
    >>> import numpy as np, zarr, tempfile, pathlib
    >>> from tolvaran import ome_zarr
    >>> path = str(pathlib.Path(tempfile.mkdtemp()) / "cube.zarr")
    >>> group = zarr.open_group(path, mode="w")
    >>> _ = group.create_dataset("0", data=np.zeros((16, 8, 6), np.uint16), chunks=(1, 4, 6))
    >>> group.attrs["multiscales"] = [{"version": "0.4", "axes": ["c", "y", "x"], "datasets": [{"path": "0"}]}]
    >>> ome_zarr.read_image(path).shape
    (8, 6, 16)
    """
    import dask.array as da

    try:
        attrs = _attrs(path)
        multiscales = attrs["multiscales"][0]
        axes = [axis["name"] if isinstance(axis, dict) else axis for axis in multiscales["axes"]]
        dataset = multiscales["datasets"][0]["path"]
    except (OSError, KeyError, IndexError, TypeError, ValueError) as error:
        raise ValueError(f"{path}: not an OME-Zarr image (no multiscales in .zattrs: {error})") from None
    if is_unfinished(path, attrs):
        raise ValueError(f"{path}: an unfinished tolvaran result (its run was stopped); remove it")
    array = da.from_zarr(path, component=dataset)
    if array.ndim != len(axes):
        raise ValueError(f"{path}: {array.ndim} dimensions, {len(axes)} axes")
    for needed in ("c", "y", "x"):
        if needed not in axes:
            raise ValueError(f"{path}: no axis {needed!r} among {axes}")
    index = []
    for name, size in zip(axes, array.shape):
        if name in ("c", "y", "x"):
            index.append(slice(None))
        elif size == 1:
            index.append(0)
        else:
            raise ValueError(f"{path}: axis {name!r} has {size} planes; unmix one plane at a time")
    array = array[tuple(index)]
    kept = [name for name in axes if name in ("c", "y", "x")]
    array = array.transpose(kept.index("y"), kept.index("x"), kept.index("c"))
    if array.dtype.kind != "u" or array.dtype.itemsize > 2:
        raise ValueError(f"{path}: values of {array.dtype}; the cube must be uint16 (or uint8)")
    if array.dtype != np.uint16:
        # Big-endian (>u2) or 8-bit: the same values, as the TIFF path reads them.
        array = array.astype(np.uint16)
    array = array.rechunk({0: chunk or array.chunks[0][0], 1: chunk or array.chunks[1][0], 2: -1})
    # The store's own chunk shape sizes every task's memory: a damaged or careless one must not.
    stored = int(np.prod(zarr_chunks(path, dataset), dtype=object)) * array.dtype.itemsize
    task = array.chunks[0][0] * array.chunks[1][0] * array.shape[2] * 2
    if max(stored, task) > _CHUNK_LIMIT:
        raise ValueError(f"{path}: chunks of {max(stored, task)} bytes, more than a worker should hold"
                         f" ({_CHUNK_LIMIT >> 30} GiB); give a smaller --chunk or rechunk the store")
    return array


def is_unfinished(path, attrs) -> bool:
    """A store a run made aside and never moved into place: marked unfinished, or still under its aside name
    (a run stopped between marking it complete and moving it)."""
    if isinstance(attrs.get("tolvaran"), dict) and attrs["tolvaran"].get("complete") is False:
        return True
    return re.fullmatch(r"\..+\.zarr\.partial-.*", os.path.basename(os.path.abspath(str(path)))) is not None


# About 8192 x 8192 x 32 values: a worker needs some 5 times a chunk's bytes.
_CHUNK_LIMIT = 4 << 30


def zarr_chunks(path, dataset):
    """The chunk shape the store at `path` declares for `dataset`."""
    with open(os.path.join(path, dataset, ".zarray"), encoding="utf-8") as handle:
        return [int(c) for c in json.load(handle)["chunks"]]



# NGFF's length units and OME's short names for them.
_NGFF_UNITS = {"nanometer": "nm", "micrometer": "µm", "millimeter": "mm", "centimeter": "cm", "meter": "m",
               "angstrom": "Å"}


def read_metadata(path: str | os.PathLike) -> tuple[np.ndarray | None, tuple[float, float, str] | None]:
    """The wavelengths and the pixel size an OME-Zarr image carries.

    Parameters
    ----------
    path : str or os.PathLike
        An OME-Zarr (NGFF 0.4) image.

    Returns
    -------
    wavelengths : numpy.ndarray or None
        The channels' wavelengths in nm, from their labels (``"520 nm"``).
    pixel_size : tuple of (float, float, str) or None
        (x, y, unit) from the first level's scale and the axes' units. A
        store that does not carry one (or cannot be read) gives None for it.

    Examples
    --------
    >>> import numpy as np, zarr, tempfile, pathlib
    >>> from tolvaran import ome_zarr
    >>> path = str(pathlib.Path(tempfile.mkdtemp()) / "cube.zarr")
    >>> group = zarr.open_group(path, mode="w")
    >>> _ = group.create_dataset("0", data=np.zeros((2, 8, 6), np.uint16), chunks=(1, 4, 6))
    >>> group.attrs["multiscales"] = [{"version": "0.4", "datasets": [{"path": "0", "coordinateTransformations":
    ...     [{"type": "scale", "scale": [1, 0.5, 0.5]}]}], "axes": [{"name": "c"},
    ...     {"name": "y", "unit": "micrometer"}, {"name": "x", "unit": "micrometer"}]}]
    >>> group.attrs["omero"] = {"channels": [{"label": "520 nm"}, {"label": "530 nm"}]}
    >>> ome_zarr.read_metadata(path)
    (array([520., 530.]), (0.5, 0.5, 'µm'))
    """
    from . import io as stackio

    try:
        attrs = _attrs(path)
        multiscales = attrs["multiscales"][0]
        axes = [axis if isinstance(axis, dict) else {"name": axis} for axis in multiscales["axes"]]
        names = [axis.get("name") for axis in axes]
    except (OSError, KeyError, IndexError, TypeError, ValueError):
        return None, None
    wavelengths = None
    channels = (attrs.get("omero") or {}).get("channels") if isinstance(attrs.get("omero"), dict) else None
    if isinstance(channels, list) and channels:
        wavelengths = stackio.wavelengths_from_labels(
            [c.get("label", "") if isinstance(c, dict) else "" for c in channels])
    pixel_size = None
    try:
        scale = next(t["scale"] for t in multiscales["datasets"][0].get("coordinateTransformations", [])
                     if t.get("type") == "scale")
        y, x = names.index("y"), names.index("x")
        unit_y, unit_x = axes[y].get("unit"), axes[x].get("unit")
        if unit_x in _NGFF_UNITS and unit_y == unit_x and float(scale[x]) > 0 and float(scale[y]) > 0:
            pixel_size = (float(scale[x]), float(scale[y]), _NGFF_UNITS[unit_x])
    except (StopIteration, KeyError, IndexError, TypeError, ValueError, AttributeError):
        pass
    return wavelengths, pixel_size


def is_own_result(path: str | os.PathLike) -> bool:
    """Whether the folder ``path`` is an OME-Zarr result of ours: what a run may replace.

    Parameters
    ----------
    path : str or os.PathLike
        A folder.

    Returns
    -------
    bool
        True for an OME-Zarr image whose attributes hold tolvaran's record.

    Examples
    --------
    >>> import tempfile
    >>> from tolvaran import ome_zarr
    >>> ome_zarr.is_own_result(tempfile.mkdtemp())
    False
    """
    try:
        attrs = _attrs(path)
    except (OSError, ValueError):
        return False
    return isinstance(attrs, dict) and isinstance(attrs.get("tolvaran"), dict) and "multiscales" in attrs


def _inside(inner, outer) -> bool:
    inner, outer = os.path.realpath(inner), os.path.realpath(outer)
    return inner == outer or inner.startswith(outer.rstrip(os.sep) + os.sep)


def check_output(source: str | os.PathLike, out: str | os.PathLike) -> None:
    """Refuses, before any work, an output that would replace anything but an earlier result of ours.

    Parameters
    ----------
    source : str or os.PathLike
        The input image.
    out : str or os.PathLike
        The OME-Zarr result to write (``OUT.zarr``).

    Raises
    ------
    ValueError
        For an output not named ``.zarr`` or in no folder, the input itself,
        a folder holding it or held in it, a symbolic link, a file, or a
        folder that is not a tolvaran OME-Zarr result.

    Examples
    --------
    >>> import os, tempfile
    >>> from tolvaran import ome_zarr
    >>> folder = tempfile.mkdtemp()
    >>> ome_zarr.check_output(os.path.join(folder, "in.zarr"), os.path.join(folder, "out.zarr"))
    >>> ome_zarr.check_output(os.path.join(folder, "in.zarr"), os.path.join(folder, "out.tif"))
    Traceback (most recent call last):
    ...
    ValueError: --out ...out.tif: an OME-Zarr input is written as OME-Zarr (OUT.zarr)
    """
    if not str(out).rstrip("/").endswith(".zarr"):
        raise ValueError(f"--out {out}: an OME-Zarr input is written as OME-Zarr (OUT.zarr)")
    folder = os.path.dirname(os.path.abspath(str(out).rstrip("/")))
    if not os.path.isdir(folder):
        raise ValueError(f"--out {out}: no folder {folder}")
    if os.path.exists(source) and (_inside(out, source) or _inside(source, out)):
        which = "is the input itself" if _inside(out, source) and _inside(source, out) else (
            "lies inside the input" if _inside(out, source) else "holds the input")
        raise ValueError(f"--out {out} {which}; choose another name")
    if not os.path.lexists(out):
        return
    if os.path.islink(str(out).rstrip("/")):
        raise ValueError(f"--out {out} is a symbolic link; tolvaran replaces only its own earlier results,"
                         " so give the real name")
    if not os.path.isdir(out):
        raise ValueError(f"--out {out} is a file, not an OME-Zarr result of tolvaran; remove it or choose another"
                         " name")
    if not is_own_result(out):
        raise ValueError(f"--out {out} is a folder that is not an OME-Zarr result of tolvaran; remove it or choose"
                         " another name")


def _write_block(target, shape, options, spectra, rect, raw, raw_rect):
    """Solves `rect` into the store at `target` (whole chunks only), and returns each component's (min, max)."""
    import zarr

    import tolvaran.dask as tdask

    top, left, height, width = rect
    k = spectra.shape[1]
    values = tdask._solved(raw, raw_rect, shape, options, spectra, rect, False)
    block = np.ascontiguousarray(np.moveaxis(values.astype(np.float32), 2, 0))
    zarr.open_array(os.path.join(target, "0"), mode="r+")[:, top : top + height, left : left + width] = block
    flat = block.reshape(k, -1)
    return flat.min(axis=1).tolist(), flat.max(axis=1).tolist()


def _attributes(plan, names, pixel_size, record, complete, ranges=None):
    import tolvaran

    k = plan.components
    scale = [1.0, 1.0, 1.0]
    space = [{"name": "y", "type": "space"}, {"name": "x", "type": "space"}]
    if pixel_size is not None:
        x, y, unit = pixel_size
        scale = [1.0, float(y), float(x)]
        long_unit = {short: name for name, short in _NGFF_UNITS.items()}.get(unit)
        if long_unit:
            for axis in space:
                axis["unit"] = long_unit
    channels = []
    for i in range(k):
        low, high = (0.0, 1.0) if ranges is None else ranges[i]
        # The window a viewer opens with: from 0 (or below) to the brightest abundance.
        window = {"min": low, "max": high, "start": min(low, 0.0), "end": high if high > 0 else 1.0}
        channels.append({"label": names[i], "active": True, "window": window})
    return {
        "multiscales": [
            {
                "version": "0.4",
                "name": "abundances",
                "axes": [{"name": "c", "type": "channel"}] + space,
                "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": scale}]}],
            }
        ],
        "omero": {"channels": channels},
        "tolvaran": {
            **record,
            "version": tolvaran.__version__,
            "build": tolvaran.__build__,
            "components": k,
            "names": names,
            "spectra": np.asarray(plan.spectra).tolist(),
            "regions": [list(r) for r in plan.regions],
            "messages": plan.messages,
            # Set only once every chunk is written.
            "complete": complete,
        },
    }


def _every_tenth(say, what):
    shown = [-1]
    # A RunProgress (tolvaran._watch) hears of every chunk and tells the time left.
    passed, left = getattr(say, "passed", None), getattr(say, "left", None)

    def progress(done, total):
        if passed is not None:
            passed(what, done, total)
        percent = 100 * done // max(total, 1)
        if percent // 10 != shown[0] // 10 or done == total:
            shown[0] = percent
            say(f"{what} {done}/{total} chunks ({percent}%){left(what) if left is not None else ''}")

    return progress


def _exchange(first, second) -> bool:
    """Swaps two paths in one step (Linux's renameat2 RENAME_EXCHANGE); False where the system cannot."""
    try:
        function = ctypes.CDLL(None, use_errno=True).renameat2
    except (AttributeError, OSError):
        return False
    at_cwd, exchange = -100, 2
    if function(at_cwd, os.fsencode(first), at_cwd, os.fsencode(second), exchange) == 0:
        return True
    error = ctypes.get_errno()
    if error in (22, 38, 95):  # EINVAL, ENOSYS, EOPNOTSUPP: a file system without the swap
        return False
    raise OSError(error, os.strerror(error), second)


def _move_into_place(made, out) -> None:
    """The finished store `made` becomes `out`; an earlier result there goes."""
    # mkdtemp made it for its owner alone; a result is as readable as any file the user makes.
    mask = os.umask(0)
    os.umask(mask)
    os.chmod(made, 0o777 & ~mask)
    if not os.path.lexists(out):
        os.rename(made, out)
        return
    if _exchange(made, out):
        shutil.rmtree(made)  # now the earlier result
        return
    # Two steps: between them the earlier result waits beside, as .OUT.zarr.old-*.
    old = tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.old-", dir=os.path.dirname(out))
    os.rmdir(old)
    os.rename(out, old)
    os.rename(made, out)
    shutil.rmtree(old)


def write_unmixed(client: distributed.Client, array: dask.array.Array, out: str | os.PathLike, options: dict,
                  say: Callable[[str], None] = lambda text: None, record: dict | None = None,
                  wavelengths: np.ndarray | None = None,
                  pixel_size: tuple[float, float, str] | None = None):
    """Unmixes ``array`` on ``client``'s cluster into the OME-Zarr image ``out``.

    The abundances are float32, the TIFF path's values. The store is made
    aside and moved over ``out`` when complete (see the module's text).

    Parameters
    ----------
    client : distributed.Client
        The cluster's client; its workers must reach ``out`` by the same path.
    array : dask.array.Array
        uint16, (height, width, channels), as :func:`read_image` gives.
    out : str or os.PathLike
        The OME-Zarr image to write (``OUT.zarr``).
    options : dict
        :func:`tolvaran.dask.plan`'s keywords; the method must be one that
        solves (0 to 3).
    say : callable, optional
        Gets the progress lines (the search, then the chunks solved).
    record : dict, optional
        Written into the image's ``tolvaran`` attributes.
    wavelengths : numpy.ndarray, optional
        The channels' wavelengths in nm: the components are named after their
        peaks.
    pixel_size : tuple of (float, float, str), optional
        (x, y, unit): the image's scale.

    Returns
    -------
    tolvaran.dask.Plan
        The search's plan.

    Raises
    ------
    ValueError
        As :func:`tolvaran.dask.plan` and :func:`tolvaran.dask.solve`, when
        the search finds no spectra, and for a method that solves nothing.
    OSError
        When ``out`` cannot be written.

    Examples
    --------
    >>> from tolvaran import ome_zarr
    >>> callable(ome_zarr.write_unmixed)  # a cluster run: see docs/cluster.md and tests/python/test_dask.py
    True
    """
    import dask
    import zarr
    from distributed import as_completed

    import tolvaran
    import tolvaran.dask as tdask

    from . import io as stackio

    say("searching (the sample grid, then the regions)")
    grid = _every_tenth(say, "searching: sample grid")

    def progress(done, total):
        grid(done, total)
        if done == total and hasattr(say, "searching"):
            say(say.searching())

    plan = tdask.plan(array, **options, progress=progress)
    if not plan.regions or not np.all(np.asarray(plan.spectra).any(axis=0)):
        text = " ".join(plan.messages.split()) or "no spectra found"
        raise ValueError(f"the search found no spectra: {text}")
    spectra = np.ascontiguousarray(plan.spectra, dtype=np.float64)
    k = spectra.shape[1]
    solve_options = tolvaran._options(k, options.get("method", 6), options.get("max_grey", 4096), 0.1,
                                      options.get("gaussian", 0.0), options.get("spectral_filter", 1))
    if solve_options.method not in (0, 1, 2, 3):
        raise ValueError("the OME-Zarr result needs an abundance method (0 to 3)")
    # The refusals of tolvaran.solve (a method that fails on the spectra), before any chunk is written.
    tdask.solve(array, spectra, method=solve_options.method, max_grey=solve_options.max_grey,
                gaussian=solve_options.gaussian, spectral_filter=solve_options.spectral_filter)
    names, _ = stackio.component_names(spectra, wavelengths)
    say(f"{k} components found ({', '.join(names)}); solving")
    out = os.path.abspath(str(out).rstrip("/"))
    height, width, _ = array.shape
    # The output's chunks are a regular grid and every task writes whole
    # chunks of it, whatever the input's chunks: no two tasks share a chunk.
    lines, columns = array.chunks[0][0], array.chunks[1][0]
    made = tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.partial-", dir=os.path.dirname(out))
    try:
        group = zarr.open_group(made, mode="a")
        group.create_dataset("0", shape=(k, height, width), chunks=(1, lines, columns), dtype=np.float32,
                             fill_value=0.0)
        group.array("spectra", spectra)
        group.attrs.update(_attributes(plan, names, pixel_size, record or {}, False))
        tasks = []
        for top in range(0, height, lines):
            for left in range(0, width, columns):
                rect = (top, left, min(lines, height - top), min(columns, width - left))
                reach = plan.solver.reach(rect)
                window = array[reach[0] : reach[0] + reach[2], reach[1] : reach[1] + reach[3], :]
                tasks.append(dask.delayed(_write_block, pure=False)(made, array.shape, solve_options, spectra, rect,
                                                                     window, reach))
        futures = client.compute(tasks)
        progress = _every_tenth(say, "abundances")
        for done, _ in enumerate(as_completed(futures), 1):
            progress(done, len(futures))
        ranges = client.gather(futures)
        lows = np.min([r[0] for r in ranges], axis=0)
        highs = np.max([r[1] for r in ranges], axis=0)
        group.attrs.update(_attributes(plan, names, pixel_size, record or {}, True,
                                       [(float(lo), float(hi)) for lo, hi in zip(lows, highs)]))
        _move_into_place(made, out)
    except BaseException:
        with contextlib.suppress(OSError):
            shutil.rmtree(made)
        raise
    return plan
