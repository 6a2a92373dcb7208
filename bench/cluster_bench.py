"""The OME-Zarr command on a cluster of separately started processes against one in-process run.

    /usr/bin/python3 bench/cluster_bench.py --folder /tmp/cluster-bench --size 4096 --chunks 512 1024 2048 --cores 12,13

An S x S x 32 cube of four mixed components (bench/dask_bench.py's) is written
once as OME-Zarr into FOLDER. Then, --repeats times and interleaved:

- one run: ``tolvaran.unmix`` (4 components, nnls) in one process on the cube
  already in memory (reading it is not counted), pinned to the --cores;
- for each chunk size: ``dask scheduler`` and two ``dask worker`` processes
  (one thread, --memory-limit each) started as separate processes on
  loopback, each worker pinned to one of the two cores, and
  ``python3 -m tolvaran unmix IN.zarr --out OUT.zarr --scheduler ADDRESS``
  on both cores: the same two cores in all.

Reported: seconds and pixels per second (medians), the workers' and the
caller's peak resident memory per chunk size, and whether the cluster's
abundances and spectra are the one run's bits. Prints a table and writes
FOLDER/cluster-SIZE.json.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from dask_bench import make_cube  # noqa: E402

ONE_RUN = """
import json, os, sys, time, numpy as np, zarr, tolvaran
source, folder = sys.argv[1], sys.argv[2]
cube = np.ascontiguousarray(np.moveaxis(zarr.open_array(source + "/0", mode="r")[:], 0, 2))
started = time.perf_counter()
whole = tolvaran.unmix(cube, components=4, method=2)
seconds = time.perf_counter() - started
if not os.path.exists(folder + "/want.npy"):
    np.save(folder + "/spectra.npy", whole.spectra)
    np.save(folder + "/want.npy", tolvaran.solve(cube, whole.spectra, method=2).astype(np.float32))
print(json.dumps({"seconds": seconds}))
"""


def peak_rss_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def pinned(cores, command):
    return ["nice", "-n", "10", "taskset", "-c", cores, *command]


def start_cluster(cores, memory_limit, folder):
    """(scheduler address, processes): a scheduler and two workers, each its own process."""
    first, second = cores.split(",")
    address_file = os.path.join(folder, "scheduler.json")
    if os.path.exists(address_file):
        os.remove(address_file)
    scheduler = subprocess.Popen(pinned(cores, [sys.executable, "-m", "dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                                                "--no-dashboard", "--scheduler-file", address_file]),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        if os.path.exists(address_file) and os.path.getsize(address_file) > 0:
            break
        time.sleep(0.1)
    with open(address_file) as handle:
        address = json.load(handle)["address"]
    workers = [subprocess.Popen(pinned(core, [sys.executable, "-m", "dask", "worker", address, "--nthreads", "1", "--nworkers", "1",
                                              "--memory-limit", memory_limit, "--no-dashboard",
                                              "--local-directory", folder]),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
               for core in (first, second)]
    from distributed import Client

    with Client(address, timeout=30) as client:
        client.wait_for_workers(2, timeout=60)
    return address, [scheduler, *workers]


def stop(processes):
    for process in reversed(processes):
        process.terminate()
    for process in processes:
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def cluster_run(source, out, address, chunk, cores):
    """(seconds, caller's peak MiB, workers' peaks MiB)."""
    from distributed import Client

    started = time.perf_counter()
    process = subprocess.Popen(pinned(cores, [sys.executable, "-m", "tolvaran", "unmix", source, "--out", out,
                                              "--scheduler", address, "--components", "4", "--method", "nnls",
                                              "--max-grey", "4096", "--chunk", str(chunk), "--quiet"]))
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - started
    if status != 0:
        raise SystemExit(f"the cluster run failed (status {status})")
    with Client(address, timeout=30) as client:
        workers = sorted(client.run(peak_rss_mib).values())
    return seconds, usage.ru_maxrss / 1024, workers


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--folder", required=True)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--chunks", type=int, nargs="+", default=[1024])
    parser.add_argument("--memory-limit", default="2GiB")
    parser.add_argument("--cores", default="0,1", help="two cores: one for each worker, both for the others")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    import zarr

    os.makedirs(args.folder, exist_ok=True)
    source = os.path.join(args.folder, f"cube{args.size}.zarr")
    make_cube(source, args.size, 1024)
    pixels = args.size * args.size
    one, cluster = [], {chunk: [] for chunk in args.chunks}
    identical = {}
    for repeat in range(args.repeats):
        done = subprocess.run(pinned(args.cores, [sys.executable, "-c", ONE_RUN, source, args.folder]),
                              check=True, capture_output=True, text=True)
        one.append(json.loads(done.stdout.splitlines()[-1])["seconds"])
        print(f"one run: {one[-1]:.1f} s", file=sys.stderr, flush=True)
        for chunk in args.chunks:
            work = tempfile.mkdtemp(dir=args.folder, prefix="workers-")
            address, processes = start_cluster(args.cores, args.memory_limit, work)
            try:
                out = os.path.join(args.folder, f"out{args.size}-{chunk}.zarr")
                seconds, caller, workers = cluster_run(source, out, address, chunk, args.cores)
            finally:
                stop(processes)
            cluster[chunk].append({"seconds": seconds, "caller_mib": caller, "worker_mib": workers})
            print(f"chunk {chunk}: {seconds:.1f} s, caller {caller:.0f} MiB, workers {workers}", file=sys.stderr,
                  flush=True)
            if chunk not in identical:
                got = zarr.open_group(out, mode="r")
                want = np.load(os.path.join(args.folder, "want.npy"))
                spectra = np.load(os.path.join(args.folder, "spectra.npy"))
                identical[chunk] = bool(np.moveaxis(got["0"][:], 0, 2).tobytes() == want.tobytes()
                                        and got["spectra"][:].tobytes() == spectra.tobytes())
    one_median = statistics.median(one)
    rows = {"size": args.size, "cores": args.cores, "memory_limit": args.memory_limit, "one_run_seconds": one,
            "load": os.getloadavg(), "cluster": {str(c): v for c, v in cluster.items()},
            "identical": {str(c): v for c, v in identical.items()}}
    with open(os.path.join(args.folder, f"cluster-{args.size}.json"), "w") as handle:
        json.dump(rows, handle, indent=1)
    print(f"\none run (2 cores): median {one_median:.1f} s, {pixels / one_median:,.0f} pixels/s")
    print("| chunk | cluster s (median) | pixels/s | × one run | workers' peak MiB | caller's peak MiB | identical |")
    print("|---|---|---|---|---|---|---|")
    for chunk, runs in cluster.items():
        seconds = statistics.median(r["seconds"] for r in runs)
        workers = max(max(r["worker_mib"]) for r in runs)
        caller = max(r["caller_mib"] for r in runs)
        print(f"| {chunk}² | {seconds:.1f} | {pixels / seconds:,.0f} | {one_median / seconds:.2f} | "
              f"{workers:.0f} | {caller:.0f} | {identical[chunk]} |")


if __name__ == "__main__":
    main()
