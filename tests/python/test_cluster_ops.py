"""The OME-Zarr command on a cluster of separately started processes: the in-process bits, workers killed mid-run,
a scheduler that does not answer, and the time left on standard error."""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")

import tolvaran  # noqa: E402
from tolvaran import _watch  # noqa: E402
from cubes import mixed_cube  # noqa: E402


def write_ome_zarr(path, cube, chunk):
    group = zarr.open_group(str(path), mode="w")
    group.create_dataset("0", data=np.moveaxis(cube, 2, 0), chunks=(32, chunk, chunk))
    group.attrs["multiscales"] = [{
        "version": "0.4",
        "axes": [{"name": "c", "type": "channel"}, {"name": "y", "type": "space"}, {"name": "x", "type": "space"}],
        "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1, 1, 1]}]}],
    }]


def in_process(cube, k):
    """One process's spectra and the TIFF path's float32 abundances, as the store must hold them."""
    found = tolvaran.find_spectra(cube, components=k, max_grey=4096, offset=None)
    amounts = tolvaran.solve(cube, found.spectra, method="nnls", max_grey=4096, offset=None)
    return found.spectra, amounts.astype(np.float32)


def stored(path):
    group = zarr.open_group(str(path), mode="r")
    return group["spectra"][:], np.moveaxis(group["0"][:], 0, 2)


class Cluster:
    """`python3 -m dask scheduler` and `python3 -m dask worker` (Debian's `dask scheduler` / `dask worker` with
    this environment's package), each its own process, on loopback."""

    def __init__(self, folder, workers, nanny=True):
        self.folder = folder
        self.processes = []
        address_file = folder / "scheduler.json"
        self.processes.append(subprocess.Popen(
            [sys.executable, "-m", "dask", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
             "--scheduler-file", str(address_file)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 60
        while not (address_file.exists() and address_file.stat().st_size) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.address = json.loads(address_file.read_text())["address"]
        for _ in range(workers):
            self.processes.append(subprocess.Popen(
                [sys.executable, "-m", "dask", "worker", self.address, "--nthreads", "1", "--memory-limit", "1GiB",
                 "--no-dashboard", "--local-directory", str(folder), "--nanny" if nanny else "--no-nanny"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with distributed.Client(self.address, timeout=60) as client:
            client.wait_for_workers(workers, timeout=60)

    def worker_pids(self):
        """The processes that run the tasks (a nanny's child, or the worker itself)."""
        with distributed.Client(self.address, timeout=30) as client:
            return sorted(client.run(os.getpid).values())

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@pytest.fixture
def separate(tmp_path):
    made = []

    def start(workers=2, nanny=True):
        folder = tmp_path / f"cluster{len(made)}"
        folder.mkdir()
        made.append(Cluster(folder, workers, nanny))
        return made[-1]

    yield start
    for cluster in made:
        cluster.close()


def command(source, out, address, *extra):
    return [sys.executable, "-m", "tolvaran", "unmix", str(source), "--out", str(out), "--scheduler", address,
            "--method", "nnls", "--max-grey", "4096", *map(str, extra)]


@pytest.mark.slow
def test_separately_started_scheduler_and_workers_give_the_in_process_bits(separate, tmp_path):
    cube = mixed_cube(150, 131, 3, seed=3)
    write_ome_zarr(tmp_path / "in.zarr", cube, 40)  # 40 divides neither side
    cluster = separate(workers=2)
    done = subprocess.run(command(tmp_path / "in.zarr", tmp_path / "out.zarr", cluster.address, "--components", 3),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    spectra, abundances = stored(tmp_path / "out.zarr")
    want_spectra, want = in_process(cube, 3)
    assert spectra.tobytes() == want_spectra.tobytes()
    assert abundances.tobytes() == want.tobytes()
    made = json.loads((tmp_path / "out.zarr" / ".zattrs").read_text())["tolvaran"]
    assert made["cluster"] == {"scheduler": cluster.address, "workers": 2} and made["build"] == tolvaran.__build__
    assert made["shape_yxc"] == [150, 131, 32] and made["detector"]["offset_from"] == "none"
    # Progress for the whole run, with the time left, on standard error only.
    assert "2 workers" in done.stderr and "left" in done.stderr and done.stdout.count("\n") <= 3
    lines = done.stderr.splitlines()
    assert any(line.startswith("tolvaran: searching: sample grid") and "left" in line for line in lines)
    assert any(line.startswith("tolvaran: abundances") and "(100%)" in line for line in lines)


def _run_and_kill(arguments, cluster, how_many, on_line):
    """Runs the command, kills `how_many` of the cluster's task processes when a line starting with `on_line`
    appears on its standard error; (status, stderr, lines after the kill, seconds from the kill to the end)."""
    victims = cluster.worker_pids()[:how_many]
    process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # A run that waits for ever on a cluster without workers is the fault: it ends here, failing the test.
    hung = threading.Timer(float(os.environ.get("TOLVARAN_TEST_HANG_SECONDS", 240)), process.kill)
    hung.start()
    lines, killed_at, after = [], None, 0
    for line in process.stderr:
        lines.append(line)
        if killed_at is None and line.startswith(f"tolvaran: {on_line}"):
            for pid in victims:
                os.kill(pid, signal.SIGKILL)
            killed_at = time.monotonic()
        elif killed_at is not None:
            after += 1
    status = process.wait()
    hung.cancel()
    assert killed_at is not None, "".join(lines)
    return status, "".join(lines), after, time.monotonic() - killed_at


KILLS = [
    # (nanny, workers killed, during, finishes)
    (True, 1, "searching: sample grid", True),
    (False, 1, "abundances", True),
    (False, 2, "abundances", False),
    (False, 2, "searching: sample grid", False),
]


@pytest.mark.slow
@pytest.mark.parametrize("nanny, killed, during, finishes", KILLS,
                         ids=["one restarted by its nanny, in the search", "one of two, in the solve",
                              "both, in the solve", "both, in the search"])
def test_workers_killed_mid_run_cost_nothing_or_end_the_run_in_bounded_time(separate, tmp_path, nanny, killed,
                                                                            during, finishes):
    cube = mixed_cube(320, 288, 2, seed=11)
    write_ome_zarr(tmp_path / "in.zarr", cube, 16)  # many small chunks: the run outlasts the kill
    cluster = separate(workers=2, nanny=nanny)
    out = tmp_path / "out.zarr"
    wait = 3
    status, err, after, seconds = _run_and_kill(
        command(tmp_path / "in.zarr", out, cluster.address, "--components", 2, "--worker-wait", wait),
        cluster, killed, during)
    assert after > 0, err  # the run went on after the kill
    if finishes:
        assert status == 0, err
        spectra, abundances = stored(out)
        want_spectra, want = in_process(cube, 2)
        assert spectra.tobytes() == want_spectra.tobytes() and abundances.tobytes() == want.tobytes()
    else:
        assert status == 1
        assert err.splitlines()[-1] == (
            f"tolvaran: error: --scheduler {cluster.address}: every worker left during the run and none came back "
            f"in {wait} s (give --worker-wait a longer time to wait for them); no result was written"), err
        assert seconds < wait + 20
        assert not out.exists()
    # Nothing unfinished is left beside, whatever happened.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["in.zarr", "cluster0"] + (["out.zarr"] if finishes
                                                                                           else []))


def _silent_listener():
    """A socket that takes connections but never says a word."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    return listener


def _closed_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


@pytest.mark.parametrize("kind", ["closed port", "silent listener"])
def test_a_scheduler_that_does_not_answer_fails_in_bounded_time_in_one_line(cli, tmp_path, kind):
    write_ome_zarr(tmp_path / "in.zarr", mixed_cube(16, 16, 2, seed=1), 8)
    listener = _silent_listener() if kind == "silent listener" else None
    port = listener.getsockname()[1] if listener else _closed_port()
    address = f"tcp://127.0.0.1:{port}"
    started = time.monotonic()
    try:
        status, out, err = cli("unmix", tmp_path / "in.zarr", "--out", tmp_path / "out.zarr", "--scheduler", address,
                               "--worker-wait", 2)
    finally:
        if listener:
            listener.close()
    assert time.monotonic() - started < 2 + 20
    assert (status, out) == (1, "") and len(err.splitlines()) == 1, err
    assert err.startswith(f"tolvaran: error: --scheduler {address}: no scheduler answers there ("), err
    assert "after 2 s" in err and not (tmp_path / "out.zarr").exists()


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def test_the_time_left_counts_the_passes_still_to_come():
    clock, lines = Clock(), []
    progress = _watch.RunProgress(lines.append, clock)
    progress("searching")
    # Ten grid chunks at 2 s each: half-way, 10 s of the grid and the later passes' share of its 20 s are left.
    for done in range(1, 6):
        clock.now += 2
        progress.passed(progress.GRID, done, 10)
    later = (_watch._SEARCH_PER_GRID + _watch._SOLVE_PER_GRID) * 20
    assert progress.left(progress.GRID) == f", {_watch.duration(10 + later)} left"
    for done in range(6, 11):
        clock.now += 2
        progress.passed(progress.GRID, done, 10)
    assert progress.searching().endswith(f"({_watch.duration(later)} left)")
    # The search in this process takes 30 s; the solve's own rate counts from its first line on.
    clock.now += 30
    progress("solving")
    for done in range(1, 5):
        clock.now += 0.5
        progress.passed(progress.SOLVE, done, 40)
    assert progress.left(progress.SOLVE) == ", about 18 s left"
    assert lines == ["searching", "solving"]


@pytest.mark.parametrize("seconds, text", [(0.2, "about 1 s"), (59.4, "about 59 s"), (61, "about 1 min"),
                                           (187, "about 3 min 10 s"), (3725, "about 1 h 2 min")])
def test_durations_read_at_a_glance(seconds, text):
    assert _watch.duration(seconds) == text
