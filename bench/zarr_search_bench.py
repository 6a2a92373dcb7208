"""The calling process's memory when the OME-Zarr command runs the refined (or known-plus-free) search on a cluster.

    /usr/bin/python3 bench/zarr_search_bench.py --folder /tmp/zarr-search --size 4096 -- --refine --components 4

Writes an S x S x 32 cube of four mixed components as OME-Zarr into FOLDER once (bench/dask_bench.py's cube), then
runs `python3 -m tolvaran unmix IN.zarr --out OUT.zarr --local-workers W --memory-limit L` with the options after
`--` in this process, and reports its wall time, this process's peak resident memory (VmHWM: the calling process
of the command) and each worker's, read from the workers just before the cluster closes. With --compare (cubes that
fit this machine) it also runs tolvaran.find_spectra with the command's bound and tolvaran.solve in one process and
says whether the store holds their bits. Run one size a process, so that the peak is that size's own.
"""

import argparse
import json
import os
import shutil
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dask_bench import make_cube, peak_rss_mib  # noqa: E402


def _worker_peak():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--folder", required=True)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--chunk", type=int, default=1024)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--memory-limit", default="1GiB")
    parser.add_argument("--compare", action="store_true")
    parser.add_argument("options", nargs="*", help="the command's options (after --)")
    args = parser.parse_args()

    from tolvaran import cli, ome_zarr

    os.makedirs(args.folder, exist_ok=True)
    cube_path = os.path.join(args.folder, f"cube-{args.size}.zarr")
    out = os.path.join(args.folder, f"out-{args.size}.zarr")
    made = time.perf_counter()
    make_cube(cube_path, args.size, args.chunk)
    print(f"cube {args.size} x {args.size} x 32 ready in {time.perf_counter() - made:.1f} s", file=sys.stderr)
    before = peak_rss_mib()

    workers = {}
    original = ome_zarr.write_unmixed

    def write_unmixed(client, *rest, **named):
        try:
            return original(client, *rest, **named)
        finally:
            workers.update(client.run(_worker_peak))

    ome_zarr.write_unmixed = write_unmixed
    started = time.perf_counter()
    status = cli.main(["unmix", cube_path, "--out", out, "--local-workers", str(args.workers), "--memory-limit",
                       args.memory_limit, *args.options])
    seconds = time.perf_counter() - started
    result = {"size": args.size, "options": args.options, "status": status, "seconds": round(seconds, 2),
              "caller_peak_mib": round(peak_rss_mib()), "caller_before_mib": round(before),
              "workers_peak_mib": sorted(round(v) for v in workers.values()), "memory_limit": args.memory_limit}
    if status == 0:
        with open(os.path.join(out, ".zattrs"), encoding="utf-8") as handle:
            result["offset_mean"] = np.mean(json.load(handle)["tolvaran"]["detector"].get("offset_channels", [0.0]))
    if args.compare and status == 0:
        import dask.array as da
        import zarr

        import tolvaran

        group = zarr.open_group(out, mode="r")
        attrs = group.attrs["tolvaran"]
        cube = np.ascontiguousarray(np.moveaxis(da.from_zarr(cube_path, component="0").compute(), 0, 2))
        named = {"refine": True} if "--refine" in args.options else {}
        found = tolvaran.find_spectra(cube, components=attrs["components"] if "auto" not in args.options else "auto",
                                      search_pixels=attrs["search_pixels"], offset=None, gain=1.0, max_grey=4096,
                                      residual=False, **named)
        want = tolvaran.solve(cube, found.spectra, method="nnls", offset=None, gain=1.0, max_grey=4096)
        result["same_spectra"] = group["spectra"][:].tobytes() == found.spectra.tobytes()
        result["same_abundances"] = bool(np.array_equal(group["0"][:], np.moveaxis(want.astype(np.float32), 2, 0)))
    shutil.rmtree(out, ignore_errors=True)
    print(json.dumps(result))
    return status


if __name__ == "__main__":
    sys.exit(main())
