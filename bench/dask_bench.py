"""Bounded memory and throughput of tolvaran.dask on a local cluster.

    /usr/bin/python3 bench/dask_bench.py --folder /tmp/dask-bench --sizes 2048 4096 8192

For each size S an S x S x 32 cube of four mixed components is written once
as OME-Zarr (axes c, y, x) into FOLDER, then unmixed by a local cluster of
--workers processes (one thread each, --memory-limit each) into OME-Zarr, as
`python3 -m tolvaran unmix IN.zarr --out OUT.zarr` does. Reported per size:
seconds (and when the search's grid pass and the search ended), pixels per
second, the processor seconds of the calling process and the workers together,
the bytes read from and written to the store's disk during the run (the whole
device's counters: others' work on it counts too), each worker's peak resident
memory (VmHWM) and the calling process's. --drop-caches empties the page cache
before each run (root), so that every size reads its store from the disk. Sizes up to --whole-up-to are also unmixed by one
in-process run of the engine of a Tolvaran run (tolvaran.unmix without the
detector's estimate and the residual) on the cores the process may use (run
the script under taskset for a fair count), whose results the cluster's must
equal bit for bit. --search-pixels bounds the search of both alike (0: none,
Tolvaran's grid). Prints a table and writes FOLDER/results-SIZES.json. Run one
size a process for the calling process's peak to be that size's own.
"""

import argparse
import json
import logging
import os
import resource
import sys
import time

import numpy as np


def make_cube(path, size, chunk, seed=5):
    """An OME-Zarr image of `size` x `size` pixels, 32 channels, four components, written chunk by chunk."""
    import zarr

    if os.path.isfile(os.path.join(path, ".zattrs")):
        return
    group = zarr.open_group(path, mode="w")
    array = group.create_dataset("0", shape=(32, size, size), chunks=(32, chunk, chunk), dtype=np.uint16)
    channel = np.arange(32)
    spectra = np.stack([np.exp(-0.5 * ((channel - (i + 0.5) * 8) / 4.0) ** 2) for i in range(4)], axis=1)
    for top in range(0, size, chunk):
        for left in range(0, size, chunk):
            rng = np.random.default_rng([seed, top, left])
            h, w = min(chunk, size - top), min(chunk, size - left)
            values = rng.gamma(0.6, 1.0, size=(h, w, 4)) * 600 @ spectra.T
            values += rng.normal(20, 8, size=values.shape)
            array[:, top : top + h, left : left + w] = np.moveaxis(np.clip(values, 0, 4000).astype(np.uint16), 2, 0)
    group.attrs["multiscales"] = [{
        "version": "0.4",
        "axes": [{"name": "c", "type": "channel"}, {"name": "y", "type": "space"}, {"name": "x", "type": "space"}],
        "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1, 1, 1]}]}],
    }]


def cpu_seconds():
    """This process's processor time, all its threads: a busy machine's contention moves it far less than wall time."""
    used = resource.getrusage(resource.RUSAGE_SELF)
    return used.ru_utime + used.ru_stime


def disk_sectors(folder):
    """(sectors read, sectors written) so far of the block device holding `folder`, from /proc/diskstats."""
    device = os.stat(folder).st_dev
    with open("/proc/diskstats") as stats:
        for line in stats:
            fields = line.split()
            if (int(fields[0]), int(fields[1])) == (os.major(device), os.minor(device)):
                return int(fields[5]), int(fields[9])
    return 0, 0


def drop_page_cache():
    """Every run reads its store from the disk (needs root)."""
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as knob:
        knob.write("3\n")


def peak_rss_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--folder", required=True)
    parser.add_argument("--sizes", type=int, nargs="+", default=[2048, 4096, 8192])
    parser.add_argument("--chunk", type=int, default=1024)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--memory-limit", default="1GiB")
    parser.add_argument("--method", type=int, default=2)
    parser.add_argument("--components", type=int, default=4)
    parser.add_argument("--whole-up-to", type=int, default=2048)
    parser.add_argument("--search-pixels", type=int, default=0)
    parser.add_argument("--drop-caches", action="store_true",
                        help="empty the page cache before each run (root), so every size reads from the disk")
    args = parser.parse_args()

    import dask.array as da
    import zarr
    from distributed import Client, LocalCluster

    import tolvaran
    from tolvaran import _cluster, ome_zarr

    os.makedirs(args.folder, exist_ok=True)
    options = {"components": args.components, "method": args.method, "search_pixels": args.search_pixels}
    results = []
    for size in args.sizes:
        source = os.path.join(args.folder, f"cube{size}.zarr")
        started = time.perf_counter()
        make_cube(source, size, args.chunk)
        print(f"{size}: cube ready in {time.perf_counter() - started:.0f} s", file=sys.stderr, flush=True)
        step = tolvaran._core.pieces.search_step(tolvaran.Options(search_pixels=args.search_pixels), size, size)
        row = {"size": size, "pixels": size * size, "cores": len(os.sched_getaffinity(0)), "search_step": step,
               "chunk": args.chunk, "workers": args.workers, "memory_limit": args.memory_limit, **options,
               "load_before": os.getloadavg()}
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          memory_limit=args.memory_limit, dashboard_address=None,
                          silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
            array = ome_zarr.read_image(source)
            out = os.path.join(args.folder, f"out{size}.zarr")
            # As the Zarr command does before its run (its memory check): the workers import the engine first.
            client.run(_cluster._worker_memory)
            if args.drop_caches:
                drop_page_cache()
            disk_before = disk_sectors(args.folder)
            workers_cpu = client.run(cpu_seconds)
            caller_cpu = cpu_seconds()
            started = time.perf_counter()

            def say(text):
                # The grid pass ends at its last chunk, the search where the solving starts.
                now = time.perf_counter() - started
                if "sample grid" in text and "(100%)" in text:
                    row["grid_seconds"] = now
                if "solving" in text:
                    row["search_seconds"] = now
                print(f"{size}: {now:6.1f} s {text}", file=sys.stderr, flush=True)

            ome_zarr.write_unmixed(client, array, out, options, say)
            row["cluster_seconds"] = time.perf_counter() - started
            disk_after = disk_sectors(args.folder)
            row["disk_read_mib"] = (disk_after[0] - disk_before[0]) * 512 / 2**20
            row["disk_written_mib"] = (disk_after[1] - disk_before[1]) * 512 / 2**20
            after = client.run(cpu_seconds)
            row["cluster_cpu_seconds"] = cpu_seconds() - caller_cpu + sum(after[w] - workers_cpu[w] for w in after)
            row["worker_peak_mib"] = sorted(client.run(peak_rss_mib).values())
            row["workers_left"] = len(client.scheduler_info()["workers"])
        row["cluster_pixels_per_second"] = size * size / row["cluster_seconds"]
        row["client_peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        if size <= args.whole_up_to:
            cube = np.ascontiguousarray(np.moveaxis(zarr.open_array(os.path.join(source, "0"), mode="r")[:], 0, 2))
            started = time.perf_counter()
            whole_cpu = cpu_seconds()
            # The engine of a Tolvaran run alone: no detector estimate, no residual.
            engine = tolvaran._options(args.components, args.method, 4096, 0.1, 0.0, 1, args.search_pixels)
            _, _, spectra, _, _ = tolvaran._core.unmix(cube, engine)
            row["whole_seconds"] = time.perf_counter() - started
            row["whole_cpu_seconds"] = cpu_seconds() - whole_cpu
            row["whole_pixels_per_second"] = size * size / row["whole_seconds"]
            got = zarr.open_group(out, mode="r")
            # The store holds the TIFF path's float32 abundances: tolvaran.solve with the run's spectra.
            want = tolvaran.solve(cube, spectra, method=options["method"], offset=None, gain=1.0,
                                  max_grey=4096).astype(np.float32)
            row["identical"] = bool(
                np.moveaxis(got["0"][:], 0, 2).tobytes() == want.tobytes()
                and got["spectra"][:].tobytes() == spectra.tobytes()
            )
            del want
            del cube, spectra
        row["load_after"] = os.getloadavg()
        results.append(row)
        print(json.dumps(row), flush=True)
    sizes = "-".join(str(size) for size in args.sizes)
    with open(os.path.join(args.folder, f"results-{sizes}.json"), "w") as handle:
        json.dump(results, handle, indent=1)
    print("\n| pixels | cluster s (grid, search) | cluster px/s | disk read, written MiB | worker peaks MiB | "
          "client peak MiB | one run s | one run px/s |")
    print("|---|---|---|---|---|---|---|---|")
    for row in results:
        whole = (f"{row['whole_seconds']:.1f} | {row['whole_pixels_per_second']:.3g}"
                 if "whole_seconds" in row else "- | -")
        print(f"| {row['size']}² | {row['cluster_seconds']:.1f} ({row.get('grid_seconds', 0):.1f}, "
              f"{row['search_seconds']:.1f}) | {row['cluster_pixels_per_second']:.3g} | "
              f"{row['disk_read_mib']:.0f}, {row['disk_written_mib']:.0f} | "
              f"{', '.join(f'{m:.0f}' for m in row['worker_peak_mib'])} | {row['client_peak_mib']:.0f} | {whole} |")


if __name__ == "__main__":
    main()
