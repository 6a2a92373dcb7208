"""python3 -m tolvaran view: pictures and a report of results (OME-TIFF, Z x T, OME-Zarr) and stacks."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest
import tifffile

from tolvaran import io as stackio
from tolvaran import view

WAVELENGTHS = 500.0 + 6.5 * np.arange(32)


def _stack(path, planes, axes="CYX", pixel=0.2):
    """Cubes (..., H, W, C) as an OME-TIFF with wavelengths and a pixel size in µm."""
    tifffile.imwrite(path, np.moveaxis(planes, -1, -3), ome=True, photometric="minisblack",
                     metadata={"axes": axes, "Channel": {"EmissionWavelength": WAVELENGTHS.tolist()},
                               "PhysicalSizeX": pixel, "PhysicalSizeY": pixel,
                               "PhysicalSizeXUnit": "µm", "PhysicalSizeYUnit": "µm"})
    return path


def _view(*args):
    done = subprocess.run([sys.executable, "-m", "tolvaran", "view", *map(str, args)], capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


def _png_size(path):
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


@pytest.fixture()
def result(tmp_path, sample_cubes, cli):
    _, cube = sample_cubes(3, 128, 96)
    stack = _stack(tmp_path / "lambda.ome.tif", cube)
    out = tmp_path / "result.ome.tif"
    status, _, stderr = cli("unmix", stack, "--components", 3, "--method", "nnls", "--out", out)
    assert status == 0, stderr
    return out


def test_result_pictures_and_report(result, tmp_path):
    found = stackio.read_result(result)
    # A reference that is component 2's own spectrum names it; one far from all names nothing.
    dyes = tmp_path / "dyes"
    dyes.mkdir()
    (dyes / "mydye.csv").write_text("\n".join(f"{w},{v}" for w, v in zip(WAVELENGTHS, found.spectra[:, 1])))
    (dyes / "flat.csv").write_text("\n".join(f"{w},1" for w in WAVELENGTHS))

    status, stdout, stderr = _view(result, "--report", "--dyes", dyes)

    assert (status, stderr) == (0, ""), stderr
    folder = tmp_path / "result.view"
    names = ["composite", "component-1", "component-2", "component-3", "spectra", "residual"]
    assert stdout.split() == [w for n in names for w in ("wrote", str(folder / f"{n}.png"))] + [
        "wrote", str(folder / "report.html")]
    for name in names:
        width, height = _png_size(folder / f"{name}.png")
        assert width > 300 and height > 200, name
    page = (folder / "report.html").read_text()
    legend = re.search(r'<ol id="legend">(.*?)</ol>', page).group(1)
    assert re.findall(r"<li>(.*?)</li>", legend) == [found.names[0], f"{found.names[1]} ~ mydye (cosine 1.000)",
                                                     found.names[2]]
    assert "pixel size 0.2 x 0.2 µm" in page
    provenance = stackio.provenance_path(result)
    assert f"built by {__import__('tolvaran').__build__}" in page
    # Every link and picture leads to a file.
    for target in re.findall(r'(?:href|src)="([^"]+)"', page):
        assert (folder / target).resolve().is_file(), target
    assert str(provenance) in page and str(tmp_path / "lambda.ome.tif") in page


def test_scale_bar_and_matches_follow_the_pixel_size(result):
    picture = view.load(result)
    assert picture.pixel_size == pytest.approx((0.2, 0.2))
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots()
    ax.imshow(np.zeros((96, 128)))
    # 128 pixels of 0.2 µm: a fifth is 5.1 µm, so the bar is 5 µm.
    assert view._scale_bar(ax, picture, 128) == "5 µm"
    picture.pixel_size = (0.0065, 0.0065)
    assert view._scale_bar(ax, picture, 128) == "100 nm"
    picture.pixel_size = None
    assert view._scale_bar(ax, picture, 128) is None
    plt.close(fig)


def test_series_result_draws_the_chosen_plane(tmp_path, sample_cubes, cli):
    _, cube = sample_cubes(2, 64, 48)
    planes = np.stack([np.stack([(cube * s).astype(np.uint16) for s in (0.4, 1.0)])] * 3)  # T=3, Z=2
    stack = tmp_path / "series.tif"
    tifffile.imwrite(stack, np.moveaxis(planes, -1, -3), imagej=True, metadata={"axes": "TZCYX"})
    out = tmp_path / "series.ome.tif"
    status, _, stderr = cli("unmix", stack, "--components", 2, "--method", "nnls", "--out", out)
    assert status == 0, stderr

    picture = view.load(out)
    assert picture.planes.shape == (3, 2, 2, 48, 64)
    # The brightest plane by default, the given one with --plane; a plane outside is an error.
    status, _, stderr = _view(out, "--report", "--out", tmp_path / "v")
    assert status == 0, stderr
    assert "Plane t=0 z=1 of 3 x 2" in (tmp_path / "v" / "report.html").read_text()
    status, _, stderr = _view(out, "--report", "--plane", "2,0", "--out", tmp_path / "v")
    assert status == 0 and "Plane t=2 z=0 of 3 x 2" in (tmp_path / "v" / "report.html").read_text()
    status, _, stderr = _view(out, "--plane", "3,0", "--out", tmp_path / "w")
    assert status == 1 and stderr == "tolvaran view: error: plane t=3 z=0 is outside the 3 x 2 planes\n"


def test_stack_and_missing_file(tmp_path, sample_cubes):
    _, cube = sample_cubes(2, 64, 48)
    stack = _stack(tmp_path / "lambda.ome.tif", cube)
    status, stdout, stderr = _view(stack)
    assert status == 0, stderr
    assert stdout.split()[1::2] == [str(tmp_path / "lambda.view" / f) for f in ("sum.png", "spectra.png")]
    status, stdout, stderr = _view(tmp_path / "missing.ome.tif")
    assert status == 1 and stdout == "" and "missing.ome.tif" in stderr and stderr.startswith("tolvaran view: error:")


def test_ome_zarr_result(tmp_path, sample_cubes, cli):
    zarr = pytest.importorskip("zarr")
    _, cube = sample_cubes(2, 40, 32)
    group = zarr.open_group(str(tmp_path / "in.zarr"), mode="w")
    group.create_dataset("0", data=np.moveaxis(cube, 2, 0), chunks=(1, 16, 16))
    group.attrs["multiscales"] = [{
        "version": "0.4",
        "axes": [{"name": "c", "type": "channel"}, {"name": "y", "type": "space"}, {"name": "x", "type": "space"}],
        "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1, 1, 1]}]}],
    }]
    status, _, stderr = cli("unmix", tmp_path / "in.zarr", "--out", tmp_path / "out.zarr", "--components", 2,
                            "--method", "nnls", "--local-workers", 1)
    assert status == 0, stderr

    picture = view.load(tmp_path / "out.zarr")
    result = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    np.testing.assert_array_equal(picture.planes[0, 0], result["0"][:])
    np.testing.assert_array_equal(picture.spectra, result["spectra"][:])
    status, stdout, stderr = _view(tmp_path / "out.zarr", "--report")
    assert status == 0, stderr
    assert (tmp_path / "out.view" / "composite.png").is_file() and (tmp_path / "out.view" / "spectra.png").is_file()


@pytest.mark.skipif(shutil.which("chromium") is None, reason="needs Debian's chromium")
def test_report_in_a_headless_browser(result, tmp_path):
    status, _, stderr = _view(result, "--report")
    assert status == 0, stderr
    page = tmp_path / "result.view" / "report.html"
    pictures = page.read_text().count("<img ")
    assert pictures == 6

    def browse(*args):
        with tempfile.TemporaryDirectory() as profile:
            flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={profile}", "--virtual-time-budget=10000"]
            if hasattr(os, "geteuid") and os.geteuid() == 0:
                flags.append("--no-sandbox")  # Chromium does not start as root otherwise
            return subprocess.run(["chromium", *flags, *args, page.as_uri()], capture_output=True, text=True,
                                  timeout=120).stdout

    shot = tmp_path / "report.png"
    browse("--window-size=1200,1800", f"--screenshot={shot}")
    assert _png_size(shot) == (1200, 1800)
    # The page's own check: every picture decoded by the browser; a missing one is named.
    dom = browse("--dump-dom")
    assert f'data-pictures="{pictures} of {pictures}"' in dom and '<span class="missing">' not in dom, dom[:600]
    (tmp_path / "result.view" / "residual.png").unlink()
    dom = browse("--dump-dom")
    assert f'data-pictures="{pictures - 1} of {pictures}"' in dom and '<span class="missing">picture missing: residual.png</span>' in dom
