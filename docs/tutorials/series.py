"""Tutorial 3: a Z x T series.

An ImageJ hyperstack of 4 time points and 2 z planes, each plane a 32-channel lambda stack, with the blobs
moving over time. unmix finds the spectra once, on the brightest plane, and solves every plane with them.
Usage: python3 series.py OUTPUT_FOLDER
"""

import subprocess
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import tifffile

import synthetic
from tolvaran import io, view

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
rng = np.random.default_rng(3)

# 1. T x Z x height x width x channels; the upper z plane is dimmer.
times, depths = 4, 2
planes = np.stack([
    np.stack([synthetic.stack(synthetic.abundances(shift=0.05 * t) * (1.0 if z == 0 else 0.6), rng)
              for z in range(depths)])
    for t in range(times)])
labels = [f"{w:g} nm" for w in synthetic.WAVELENGTHS]
tifffile.imwrite(out / "series.tif", np.moveaxis(planes, -1, -3), imagej=True,
                 metadata={"axes": "TZCYX", "Labels": labels * (times * depths), "unit": "um"},
                 resolution=(1 / synthetic.PIXEL_UM, 1 / synthetic.PIXEL_UM))

# 2. Unmix the whole series; the pictures of the last time point's lower plane.
subprocess.run([sys.executable, "-m", "tolvaran", "unmix", out / "series.tif", "--components", "3",
                "--method", "nnls", "--out", out / "series.ome.tif"], check=True)
subprocess.run([sys.executable, "-m", "tolvaran", "view", out / "series.ome.tif", "--plane", f"{times - 1},0",
                "--report", "--out", out / "series"], check=True)

# 3. Each component's total over time, lower plane: the blobs move but keep their brightness.
result = io.read_result(out / "series.ome.tif")
assert result.axes == "TZCYX" and result.abundances.shape == (times, depths, 3, 128, 160)
totals = result.abundances[:, 0].sum(axis=(2, 3))  # T x K
fig, ax = plt.subplots(figsize=(6, 3.2))
for k, name in enumerate(result.names):
    ax.plot(range(times), totals[:, k] / totals[0, k], marker="o", label=name, color=view.COLOURS[k])
ax.set_xlabel("time point")
ax.set_ylabel("total abundance / first")
ax.set_ylim(0.8, 1.2)
ax.set_xticks(range(times))
ax.legend(fontsize=8)
ax.set_title("each component's total over time (z = 0)")
fig.savefig(out / "series" / "totals.png", dpi=100, bbox_inches="tight")
print("totals over time, relative to the first:", np.round(totals / totals[0], 3).tolist())
assert np.allclose(totals / totals[0], 1, atol=0.1), totals
