"""What the calling process watches while the OME-Zarr command runs on a cluster: the time left, and its workers.

Progress: one line on standard error every tenth of a pass (the sample grid's chunks, the search in this process,
the abundances' chunks), each with an estimate of the time left for the whole run. Before a pass has shown its own
rate, its time is taken from the passes before it in the proportions measured on the benchmark's cube
(bench/cluster_bench.py), so the first estimates are rough and the later ones the pass's own.

Workers: a cluster whose every worker has gone (killed, or out of memory with no nanny to start it again) leaves
the run's tasks waiting for ever; the run instead ends, after the time a worker has to come back, with one line
that says so. A worker that dies while others live costs only its tasks, which the scheduler gives to the others.
"""

from __future__ import annotations

import contextlib
import signal
import threading
import time

__all__ = ["RunProgress", "workers_kept", "duration"]

# The search in this process and the abundances' pass, as multiples of the sample grid's pass: 4096 x 4096 x 32,
# chunks of 1024, two local workers of one thread on two cores, four components, nnls (grid 3.1 s, search 9.5 s,
# abundances 7.9 s).
_SEARCH_PER_GRID = 3.0
_SOLVE_PER_GRID = 2.5


def duration(seconds: float) -> str:
    """``"about 40 s"``, ``"about 3 min 10 s"``: what a person reads at a glance."""
    seconds = max(0.0, seconds)
    if seconds < 60:
        return f"about {max(1, round(seconds))} s"
    minutes, rest = divmod(int(round(seconds / 10.0)) * 10, 60)
    if minutes < 60:
        return f"about {minutes} min {rest} s" if rest else f"about {minutes} min"
    hours, minutes = divmod(minutes, 60)
    return f"about {hours} h {minutes} min"


class RunProgress:
    """The command's ``say``: prints each line, and adds the time left to the passes' lines.

    ``passed(what, done, total)`` hears of every chunk of a pass whose lines start with ``what``; the pass named
    ``"searching: sample grid"`` comes first, ``"abundances"`` last, and the search in this process between them.
    """

    GRID = "searching: sample grid"
    SOLVE = "abundances"

    def __init__(self, say, clock=time.monotonic):
        self._say = say
        self._clock = clock
        self._started = {}
        self._ended = {}
        self._rates = {}
        self._said = None

    def __call__(self, text):
        self._said = self._clock()
        self._say(text)

    def passed(self, what, done, total):
        now = self._clock()
        if what not in self._started:
            # A pass begins with the line said before its first chunk ("searching", "solving").
            self._started[what] = self._said if self._said is not None else now
        if done >= total:
            self._ended[what] = now
        self._rates[what] = (done, total, now)

    def left(self, what) -> str:
        """``", about 2 min left"`` for the whole run, seen from the pass ``what``'s last chunk."""
        if what not in self._rates:
            return ""
        done, total, now = self._rates[what]
        spent = now - self._started[what]
        if done <= 0 or spent <= 0 or (what == self.SOLVE and done >= total):
            return ""
        rest = spent / done * (total - done)
        if what == self.GRID:
            grid = spent / done * total
            rest += (_SEARCH_PER_GRID + _SOLVE_PER_GRID) * grid
        elif what != self.SOLVE:
            return ""
        return f", {duration(rest)} left"

    def searching(self, what: str = "the grid is in; placing the regions") -> str:
        """The line for the search in this process, once the grid (or the sample) is in."""
        if self.GRID not in self._ended:
            return ""
        grid = self._ended[self.GRID] - self._started[self.GRID]
        return f"searching: {what} in this process ({duration((_SEARCH_PER_GRID + _SOLVE_PER_GRID) * grid)} left)"


class _WorkersGone(Exception):
    pass


@contextlib.contextmanager
def workers_kept(client, where: str, seconds: float, poll: float = 0.5):
    """Ends the run with a ValueError when the cluster has had no worker for ``seconds`` (or its scheduler stops
    answering for as long), instead of waiting for ever; a worker that comes back in time costs nothing.

    Watches from a thread and interrupts the main thread (with SIGUSR1) where it waits; outside the main thread
    it watches nothing."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    main = threading.main_thread().ident
    stop = threading.Event()
    why = []

    def interrupted(signum, frame):
        if why and not stop.is_set():
            raise _WorkersGone()

    def watch():
        since = None
        while not stop.wait(poll):
            try:
                count = len(client.scheduler_info()["workers"]) if client.status == "running" else 0
            except Exception:  # the scheduler is gone: as good as no workers
                count = 0
            if count:
                since = None
                continue
            since = since or time.monotonic()
            if time.monotonic() - since >= seconds:
                answering = client.status == "running"
                why.append(f"{where}: {'every worker left' if answering else 'the scheduler stopped answering'} "
                           f"during the run and none came back in {seconds:g} s (give --worker-wait a longer "
                           "time to wait for them); no result was written")
                signal.pthread_kill(main, signal.SIGUSR1)
                return

    earlier = signal.signal(signal.SIGUSR1, interrupted)
    watcher = threading.Thread(target=watch, name="tolvaran-workers", daemon=True)
    watcher.start()
    try:
        yield
    except _WorkersGone:
        raise ValueError(why[0]) from None
    except BaseException:
        if why:
            raise ValueError(why[0]) from None
        raise
    finally:
        stop.set()
        watcher.join()
        signal.signal(signal.SIGUSR1, earlier)
