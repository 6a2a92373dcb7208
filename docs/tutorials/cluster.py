"""Tutorial 4: an OME-Zarr image on a Dask cluster.

A small lambda stack kept as chunked OME-Zarr (as a big one would be on shared storage), unmixed by the command
line on a running cluster given by its scheduler's address, as on a real cluster of many machines; here the
cluster is a LocalCluster of two worker processes, so that the tutorial runs anywhere in a few seconds.
Usage: python3 cluster.py OUTPUT_FOLDER
"""

import logging
import subprocess
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import zarr
from distributed import LocalCluster

import synthetic
import tolvaran
from tolvaran import view


def main():
    # The worker processes start by importing this script anew: the work is in main(), run only when called.
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(4)

    # 1. A 256 x 320 x 32 stack as OME-Zarr (axes c, y, x), in chunks of 96 x 96 pixels (they need not divide the
    #    image), with the channels' wavelengths as their labels and the pixel size as the scale.
    cube = synthetic.stack(synthetic.abundances(height=256, width=320), rng)
    chunk = 96
    group = zarr.open_group(str(out / "stack.zarr"), mode="w")
    group.create_dataset("0", data=np.moveaxis(cube, 2, 0), chunks=(32, chunk, chunk))
    group.attrs["multiscales"] = [{
        "version": "0.4",
        "axes": [{"name": "c", "type": "channel"}, {"name": "y", "type": "space", "unit": "micrometer"},
                 {"name": "x", "type": "space", "unit": "micrometer"}],
        "datasets": [{"path": "0", "coordinateTransformations": [
            {"type": "scale", "scale": [1, synthetic.PIXEL_UM, synthetic.PIXEL_UM]}]}],
    }]
    group.attrs["omero"] = {"channels": [{"label": f"{w:g} nm"} for w in synthetic.WAVELENGTHS]}

    # 2. A cluster: on real machines `dask scheduler` on one and `dask worker tcp://HOST:8786 --nthreads 1
    #    --memory-limit 2GiB` on each of the others; here two local worker processes of one thread each.
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, memory_limit="1GiB",
                      dashboard_address=None, silence_logs=logging.ERROR) as cluster:
        run = subprocess.run([sys.executable, "-m", "tolvaran", "unmix", out / "stack.zarr", "--out",
                              out / "unmixed.zarr", "--scheduler", cluster.scheduler_address, "--components", "3",
                              "--method", "nnls", "--max-grey", "4096"], check=True, capture_output=True, text=True)
    print(run.stderr, end="")  # the progress, with the time left

    # 3. The result is the one a single process computes, bit for bit.
    result = zarr.open_group(str(out / "unmixed.zarr"), mode="r")
    found = tolvaran.find_spectra(cube, components=3, max_grey=4096, offset=None)
    one = tolvaran.solve(cube, found.spectra, method="nnls", max_grey=4096, offset=None).astype(np.float32)
    assert result["spectra"][:].tobytes() == found.spectra.tobytes()
    assert np.moveaxis(result["0"][:], 0, 2).tobytes() == one.tobytes()
    angles = [np.degrees(np.arccos(np.clip(a @ b / np.linalg.norm(a) / np.linalg.norm(b), -1, 1)))
              for a, b in zip(found.spectra.T, synthetic.spectra()[:, np.argsort(np.argmax(synthetic.spectra(), 0))].T)]
    print("identical to one process; angles to the true spectra:", [f"{a:.1f} deg" for a in angles])
    assert max(angles) < 3, angles

    # 4. The pictures of the result, and the chunks the workers solved, over the composite.
    subprocess.run([sys.executable, "-m", "tolvaran", "view", out / "unmixed.zarr", "--out", out / "cluster"],
                   check=True, stdout=subprocess.DEVNULL)
    amounts = np.moveaxis(result["0"][:], 0, 2)
    colours = np.array([matplotlib.colors.to_rgb(c) for c in view.COLOURS[:3]])
    fig, ax = plt.subplots(figsize=(6.4, 5.4))
    ax.imshow(np.clip((amounts / amounts.max(axis=(0, 1))) @ colours, 0, 1), extent=(0, 320, 256, 0))
    for line in range(0, 256, chunk):
        ax.axhline(line, color="white", lw=0.8)
    for column in range(0, 320, chunk):
        ax.axvline(column, color="white", lw=0.8)
    for top in range(0, 256, chunk):
        for left in range(0, 320, chunk):
            ax.text(left + 4, top + 14, f"{top // chunk},{left // chunk}", color="white", fontsize=8)
    ax.set_title("the abundances and the 96 x 96 chunks, one task each")
    ax.set_xlabel("x (pixels)")
    ax.set_ylabel("y (pixels)")
    fig.savefig(out / "cluster" / "chunks.png", dpi=100, bbox_inches="tight")


if __name__ == "__main__":
    main()
