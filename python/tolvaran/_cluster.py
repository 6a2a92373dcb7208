"""The Dask cluster of the OME-Zarr command: connecting, waiting for workers, and what a worker's memory must hold.

Each failure of the cluster is one line (a ValueError for the command's error path), said before any chunk is
read when it can be known then: an address whose protocol is not installed, a cluster without workers, a memory
limit below what one piece needs.
"""

from __future__ import annotations

import contextlib
import importlib.util
import logging
import warnings

import numpy as np

__all__ = ["piece_bytes", "connect", "memory_check", "reported_failures", "search_pixels", "wait_for_workers"]

MiB = 1 << 20

# The command's default bound on the search's samples (pixels x channels): the calling process holds the grid
# as doubles and the search's tables, under 1 GiB for this many whatever the cube's size.
SEARCH_SAMPLES = 1 << 25

# The protocols distributed takes beside its built-in tcp, tls and inproc, and the module each needs.
_PROTOCOL_MODULES = {"ucx": "ucp", "ucxx": "ucxx"}


def _quiet():
    # A dying worker makes the nannies and the scheduler in this process log tracebacks; the command says
    # what happened in one line instead.
    for name in ("distributed", "tornado"):
        logging.getLogger(name).setLevel(logging.CRITICAL)


def connect(scheduler, local_workers, memory_limit, wait=None):
    """(client, local cluster or None) for the command's options; a scheduler that does not answer in `wait`
    seconds (default: Dask's connect timeout) is a ValueError."""
    _quiet()
    from distributed import Client, LocalCluster

    if scheduler:
        protocol = scheduler.split("://", 1)[0].lower() if "://" in scheduler else "tcp"
        module = _PROTOCOL_MODULES.get(protocol)
        if module is not None and importlib.util.find_spec(module) is None:
            raise ValueError(f"--scheduler {scheduler}: the {protocol} protocol needs the Python module "
                             f"{module!r}, which is not installed; give a tcp:// address")
        try:
            return Client(scheduler, timeout=wait), None
        except (OSError, TimeoutError) as error:
            raise ValueError(f"--scheduler {scheduler}: no scheduler answers there ({error})") from None
    with warnings.catch_warnings():
        # The scheduler's HTTP server moves to a free port when another cluster holds its own: no news.
        warnings.simplefilter("ignore", UserWarning)
        cluster = LocalCluster(
            n_workers=local_workers or 1,
            threads_per_worker=1,
            processes=True,
            memory_limit=memory_limit or "auto",
            dashboard_address=None,
            silence_logs=logging.CRITICAL,
        )
    return Client(cluster), cluster


def search_pixels(asked, channels):
    """The bound on the search's pixels: `asked` (0 for none), or the default for `channels`."""
    if asked is None:
        return max(SEARCH_SAMPLES // max(channels, 1), 1)
    if asked < 0:
        raise ValueError(f"--search-pixels: give 0 (no bound) or more pixels, not {asked}")
    return asked


def wait_for_workers(client, seconds, where):
    """The number of workers, once there is one; a ValueError after `seconds` without any."""
    try:
        client.wait_for_workers(1, timeout=seconds)
    except (TimeoutError, OSError):
        raise ValueError(f"{where} has no workers: none joined in {seconds:g} s "
                         "(start workers for it, or give --worker-wait a longer time)") from None
    return len(client.scheduler_info()["workers"])


def piece_bytes(array, options, components=4):
    """Bytes one task holds at most while it solves the piece of one chunk of `array` (height, width,
    channels): the chunk's window with the reach of the filters and the method, as read and made contiguous, its planes (and
    their filtered copy), and the abundances as doubles and as output values."""
    from . import dask as tdask

    height, width, channels = array.shape
    pixels = 0
    for _, rect in tdask._blocks(array):
        reach = tdask._pieces.solve_reach(options, height, width, rect)
        pixels = max(pixels, reach[2] * reach[3])
    filtered = options.gaussian > 0.0 or options.spectral_filter > 2
    per_pixel = 2 * 2 * channels + 8 * channels * (2 if filtered else 1) + (8 + 2 + 2) * components
    return pixels * per_pixel


def _worker_memory():
    import psutil

    from . import dask  # noqa: F401  (what every task imports, counted in)

    return psutil.Process().memory_info().rss


def _killed_at():
    import dask.config

    fractions = [dask.config.get(f"distributed.worker.memory.{name}", False) for name in ("pause", "terminate")]
    return min([f for f in fractions if f] or [1.0])


def memory_check(client, array, options, where):
    """A ValueError, before any work, when a worker's memory limit cannot hold what solving one piece
    needs beside the worker itself; says the limit that would."""
    limits = [w.get("memory_limit") or 0 for w in client.scheduler_info()["workers"].values()]
    limits = [limit for limit in limits if limit > 0]
    if not limits:
        return
    components = options.components if 2 <= options.components <= 4 else 4
    task = piece_bytes(array, options, components)
    itself = max(client.run(_worker_memory).values())
    # A worker is paused (or ended) at a share of its limit, not at the limit itself.
    needed = int(np.ceil((itself + task) / _killed_at() / MiB))
    # The worker's own memory moves by a few MiB from one start to the next:
    # the limit advised leaves room for that, so that it is not refused in turn.
    advised = int(np.ceil(needed * 1.1 / 8)) * 8
    if min(limits) < needed * MiB:
        chunks = f"{max(array.chunks[0])} x {max(array.chunks[1])}"
        raise ValueError(f"{where}: a worker's memory limit of {min(limits) // MiB} MiB cannot solve chunks of "
                         f"{chunks} pixels and {array.shape[2]} channels: each worker needs about {advised} MiB "
                         f"({itself // MiB} MiB itself, {-(-task // MiB)} MiB for a chunk); give a larger memory "
                         "limit or a smaller --chunk")


@contextlib.contextmanager
def reported_failures(array, options, where):
    """A worker that died on a task (out of memory most often) as one line instead of a traceback."""
    from distributed import KilledWorker

    try:
        yield
    except KilledWorker:
        task = -(-piece_bytes(array, options) // MiB)
        raise ValueError(f"{where}: the workers died while computing a chunk, most likely for want of memory: "
                         f"a chunk of {max(array.chunks[0])} x {max(array.chunks[1])} pixels and {array.shape[2]} "
                         f"channels needs about {task} MiB beside the worker itself; give a larger memory limit "
                         "or a smaller --chunk") from None
