"""OME-Zarr (NGFF 0.4) in and out for the unmixing on a Dask cluster.

    python3 -m tolvaran unmix IN.zarr --out OUT.zarr --local-workers 2 --memory-limit 2GiB
    python3 -m tolvaran unmix IN.zarr --out OUT.zarr --scheduler tcp://host:8786

IN.zarr is an image of axes c, y, x (t and z, when present, of size 1); its
first resolution level is unmixed. OUT.zarr is an image of axes c, y, x, one
channel per component, holding Tolvaran's uint16 abundances, with the spectra
as its array ``spectra`` (channels x K, float64) and in its attributes.
Progress goes to standard error.
"""

from __future__ import annotations

import json
import logging
import os
import sys
import time
from typing import TYPE_CHECKING, Callable

import numpy as np

if TYPE_CHECKING:  # for the annotations only: the cluster parts load when a run needs them
    import argparse

    import dask.array
    import distributed

__all__ = ["is_ome_zarr", "read_image", "run_unmix", "write_unmixed"]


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


def read_image(path: str, chunk: int | None = None):
    """The first level of the NGFF image at ``path`` as a dask array (height, width, channels).

    Parameters
    ----------
    path : str
        An OME-Zarr (NGFF 0.4) image with axes c, y and x; t and z, if any, of
        size 1.
    chunk : int, optional
        Rechunk lines and columns to this many pixels (default: the image's
        chunks); the channels are always one chunk.

    Returns
    -------
    dask.array.Array
        uint16, (height, width, channels).

    Raises
    ------
    ValueError
        For a folder that is not an OME-Zarr image, missing c, y or x axes, or
        more than one t or z plane.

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
        multiscales = _attrs(path)["multiscales"][0]
        axes = [axis["name"] if isinstance(axis, dict) else axis for axis in multiscales["axes"]]
        dataset = multiscales["datasets"][0]["path"]
    except (OSError, KeyError, IndexError, TypeError, ValueError) as error:
        raise ValueError(f"{path}: not an OME-Zarr image (no multiscales in .zattrs: {error})") from None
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
    if array.dtype != np.uint16:
        raise ValueError(f"{path}: values of {array.dtype}; the cube must be uint16")
    return array.rechunk({0: chunk or array.chunks[0][0], 1: chunk or array.chunks[1][0], 2: -1})


def _write_block(out, solver, rect, raw, raw_rect):
    import zarr

    block = solver.block(raw, raw_rect, rect)
    target = zarr.open_array(os.path.join(out, "0"), mode="r+")
    top, left, height, width = rect
    target[:, top : top + height, left : left + width] = np.moveaxis(block, 2, 0)
    return height * width


def _create_output(out, plan, chunks, record):
    import zarr

    height, width, channels = plan.array.shape
    k = plan.components
    group = zarr.open_group(out, mode="w")
    group.create_dataset("0", shape=(k, height, width), chunks=(1,) + chunks, dtype=np.uint16, fill_value=0)
    group.array("spectra", np.asarray(plan.spectra, dtype=np.float64))
    import tolvaran

    group.attrs.update(
        {
            "multiscales": [
                {
                    "version": "0.4",
                    "name": "abundances",
                    "axes": [
                        {"name": "c", "type": "channel"},
                        {"name": "y", "type": "space"},
                        {"name": "x", "type": "space"},
                    ],
                    "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1, 1, 1]}]}],
                }
            ],
            "omero": {"channels": [{"label": f"component {i + 1}", "window": {"start": 0, "end": 65535}}
                                   for i in range(k)]},
            "tolvaran": {
                **record,
                "version": tolvaran.__version__,
                "build": tolvaran.__build__,
                "components": k,
                "spectra": np.asarray(plan.spectra).tolist(),
                "regions": [list(r) for r in plan.regions],
                "messages": plan.messages,
            },
        }
    )


def _client(args):
    from distributed import Client, LocalCluster

    if args.scheduler:
        return Client(args.scheduler), None
    cluster = LocalCluster(
        n_workers=args.local_workers or 1,
        threads_per_worker=1,
        processes=True,
        memory_limit=args.memory_limit or "auto",
        dashboard_address=None,
        silence_logs=logging.ERROR,
    )
    return Client(cluster), cluster


def _say(text, args):
    if not args.quiet:
        print(f"tolvaran: {text}", file=sys.stderr, flush=True)


def write_unmixed(client: distributed.Client, array: dask.array.Array, out: str, options: dict,
                  say: Callable[[str], None] = lambda text: None, record: dict | None = None):
    """Unmixes ``array`` on ``client``'s cluster into the OME-Zarr image ``out``.

    Parameters
    ----------
    client : distributed.Client
        The cluster's client; its workers must reach ``out`` by the same path.
    array : dask.array.Array
        uint16, (height, width, channels), as :func:`read_image` gives.
    out : str
        The OME-Zarr image to write (``OUT.zarr``).
    options : dict
        :func:`tolvaran.dask.plan`'s keywords.
    say : callable, optional
        Gets the progress lines (the search, then the chunks solved).
    record : dict, optional
        Written into the image's ``tolvaran`` attributes.

    Returns
    -------
    tolvaran.dask.Plan
        The search's plan.

    Raises
    ------
    ValueError
        As :func:`tolvaran.dask.plan`.
    OSError
        When ``out`` cannot be written.

    Examples
    --------
    >>> from tolvaran import ome_zarr
    >>> callable(ome_zarr.write_unmixed)  # a cluster run: see docs/cluster.md and tests/python/test_dask.py
    True
    """
    import dask
    from distributed import as_completed

    import tolvaran.dask as tdask

    say("searching (the sample grid, then the regions)")
    plan = tdask.plan(array, **options)
    say(f"{plan.components} components found; solving")
    chunks = (array.chunks[0][0], array.chunks[1][0])
    _create_output(out, plan, chunks, record or {})
    out = os.path.abspath(out)
    tasks = []
    tops = np.cumsum((0,) + array.chunks[0][:-1])
    lefts = np.cumsum((0,) + array.chunks[1][:-1])
    for i, top in enumerate(tops):
        for j, left in enumerate(lefts):
            rect = (int(top), int(left), array.chunks[0][i], array.chunks[1][j])
            reach = plan.solver.reach(rect)
            window = array[reach[0] : reach[0] + reach[2], reach[1] : reach[1] + reach[3], :]
            tasks.append(dask.delayed(_write_block, pure=False)(out, plan.solver, rect, window, reach))
    futures = client.compute(tasks)
    done = 0
    shown = -1
    for _ in as_completed(futures):
        done += 1
        percent = 100 * done // len(futures)
        if percent // 10 != shown // 10 or done == len(futures):
            shown = percent
            say(f"abundances {done}/{len(futures)} chunks ({percent}%)")
    client.gather(futures)
    return plan


def run_unmix(args: argparse.Namespace, method_number: int) -> int:
    """The ``unmix`` command of ``python3 -m tolvaran`` on an OME-Zarr input.

    Parameters
    ----------
    args : argparse.Namespace
        The command line as the stack command line parsed it.
    method_number : int
        The method's number (0 to 3).

    Returns
    -------
    int
        The exit status, 0.

    Raises
    ------
    ValueError
        For an output that is not ``.zarr`` and for options that do not go
        together; the command prints them as ``tolvaran: error: ...``.

    Examples
    --------
    >>> import subprocess, sys
    >>> done = subprocess.run([sys.executable, "-m", "tolvaran", "unmix", "in.zarr", "--out", "out.ome.tif"],
    ...                       capture_output=True, text=True)
    >>> done.returncode
    1
    """
    if not args.out.rstrip("/").endswith(".zarr"):
        raise ValueError(f"--out {args.out}: an OME-Zarr input is written as OME-Zarr (OUT.zarr)")
    if args.scheduler and (args.local_workers or args.memory_limit):
        raise ValueError("--scheduler uses that cluster's workers: give it without --local-workers or --memory-limit")
    started = time.perf_counter()
    array = read_image(args.input, args.chunk)
    options = {
        "components": args.components,
        "method": method_number,
        "max_grey": args.max_grey,
        "threshold": args.threshold,
        "gaussian": args.gaussian,
        "spectral_filter": args.spectral_filter,
    }
    record = {"input": os.path.abspath(args.input), **options, "method": args.method}
    client, cluster = _client(args)
    try:
        workers = len(client.scheduler_info()["workers"])
        _say(f"{args.input}: {array.shape[0]} x {array.shape[1]} pixels, {array.shape[2]} channels, "
             f"chunks of {array.chunks[0][0]} x {array.chunks[1][0]}; {workers} workers", args)
        plan = write_unmixed(client, array, args.out, options, lambda text: _say(text, args), record)
        if not args.quiet and plan.messages:
            sys.stdout.write(plan.messages)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    _say(f"wrote {args.out} in {time.perf_counter() - started:.1f} s", args)
    return 0
