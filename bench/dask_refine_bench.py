"""The refined search on a local cluster, bounded: the calling process's memory and time.

    /usr/bin/python3 bench/dask_refine_bench.py --folder /tmp/dask-bench --size 4096 --search-pixels 1048576

Unmixes FOLDER/cubeSIZE.zarr (made by bench/dask_bench.py) with tolvaran.dask.find_spectra(refine=True) on a
local cluster of --workers processes, then, with --compare, tolvaran.find_spectra on the cube in memory with the
same bound, whose spectra the cluster's must equal bit for bit. Prints one JSON line: seconds, the calling
process's peak resident memory before the comparison, the sample's step.
"""

import argparse
import json
import logging
import os
import resource
import time

import numpy as np


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--folder", required=True)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--memory-limit", default="1GiB")
    parser.add_argument("--components", type=int, default=4)
    parser.add_argument("--search-pixels", type=int, default=1 << 20)
    parser.add_argument("--compare", action="store_true")
    args = parser.parse_args()

    import zarr
    from distributed import Client, LocalCluster

    import tolvaran
    import tolvaran.dask as tdask
    from tolvaran import _sample, ome_zarr

    source = os.path.join(args.folder, f"cube{args.size}.zarr")
    row = {"size": args.size, "workers": args.workers, "memory_limit": args.memory_limit,
           "search_pixels": args.search_pixels, "step": _sample.step(args.size, args.size, args.search_pixels),
           "load_before": os.getloadavg()}
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, memory_limit=args.memory_limit,
                      dashboard_address=None, silence_logs=logging.ERROR) as cluster, Client(cluster):
        array = ome_zarr.read_image(source)
        started = time.perf_counter()
        found = tdask.find_spectra(array, components=args.components, refine=True, search_pixels=args.search_pixels)
        row["cluster_seconds"] = time.perf_counter() - started
    row["client_peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    row["status"] = found.status
    if args.compare:
        cube = np.ascontiguousarray(np.moveaxis(zarr.open_array(os.path.join(source, "0"), mode="r")[:], 0, 2))
        started = time.perf_counter()
        alone = tolvaran.find_spectra(cube, components=args.components, refine=True, search_pixels=args.search_pixels,
                                      offset=None, gain=1.0, max_grey=4096, residual=False)
        row["alone_seconds"] = time.perf_counter() - started
        row["identical"] = found.spectra.tobytes() == alone.spectra.tobytes()
    row["load_after"] = os.getloadavg()
    print(json.dumps(row), flush=True)


if __name__ == "__main__":
    main()
