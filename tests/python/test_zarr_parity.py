"""The OME-Zarr command at parity with the stack command: the same options give the same results, provenance
and residual on an OME-Zarr image as on an OME-TIFF of the same values."""

import json
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest
import tifffile

zarr = pytest.importorskip("zarr")
pytest.importorskip("dask")

from tolvaran import io as stackio  # noqa: E402

WAVELENGTHS = 410.0 + 9.0 * np.arange(32)
CHANNEL = np.arange(32)


def truth(k):
    return np.stack([np.exp(-0.5 * ((CHANNEL - (i + 0.5) * 32 / k) / 4.0) ** 2) for i in range(k)], axis=1)


def mixed(height, width, k, seed, pedestal=0):
    rng = np.random.default_rng(seed)
    values = rng.gamma(0.6, 1.0, size=(height, width, k)) * 600 @ truth(k).T
    values = rng.poisson(values) + rng.normal(pedestal, 3, (height, width, 32))
    return np.clip(values, 0, 4000).astype(np.uint16)


def write_zarr(path, planes, axes, labels=True):
    """`planes` (T, Z, Y, X, C) as an NGFF image of `axes` (a subset of t, c, z, y, x in that order)."""
    data = planes[(slice(None) if "t" in axes else 0, slice(None) if "z" in axes else 0)]
    have = [a for a in "tz" if a in axes] + ["y", "x", "c"]
    data = np.transpose(data, [have.index(a) for a in axes])
    group = zarr.open_group(str(path), mode="w")
    group.create_dataset("0", data=data, chunks=tuple(1 if a in "tcz" else 16 for a in axes))
    kinds = {"t": "time", "c": "channel", "z": "space", "y": "space", "x": "space"}
    group.attrs["multiscales"] = [{"version": "0.4", "axes": [{"name": a, "type": kinds[a]} for a in axes],
                                   "datasets": [{"path": "0"}]}]
    if labels:
        group.attrs["omero"] = {"channels": [{"label": f"{w:g} nm"} for w in WAVELENGTHS]}


def write_tiff(path, planes, series):
    if series:
        tifffile.imwrite(path, np.moveaxis(planes, -1, -3), imagej=True, metadata={"axes": "TZCYX"})
    else:
        tifffile.imwrite(path, np.moveaxis(planes[0, 0], -1, 0), ome=True, photometric="minisblack",
                         metadata={"axes": "CYX", "Channel": {"EmissionWavelength": WAVELENGTHS.tolist()}})


def tiff_result(out):
    result = stackio.read_result(out)
    provenance = json.loads(stackio.provenance_path(out).read_text())
    return result.abundances, result.names, provenance, tifffile.imread(stackio.residual_path(out))


def zarr_result(out, axes):
    """The store's abundances and residual in the TIFF result's layout (T, Z, C, Y, X kept as the TIFF keeps)."""
    group = zarr.open_group(str(out), mode="r")
    attrs = json.loads((out / ".zattrs").read_text())
    stored_axes = "".join(a["name"] for a in attrs["multiscales"][0]["axes"])
    tiff_axes = [a for a in "tzcyx" if a in stored_axes]
    abundances = np.transpose(group["0"][:], [stored_axes.index(a) for a in tiff_axes])
    residual = group["residual"][:]
    if residual.ndim > 2:
        residual = residual.reshape(-1, *residual.shape[-2:])  # the TIFF's planes, time outermost
    assert attrs["tolvaran"]["complete"] is True
    return abundances, [c["label"] for c in attrs["omero"]["channels"]], attrs["tolvaran"]["provenance"], residual


def references(folder, k):
    paths = []
    for i, spectrum in enumerate(truth(k).T[:2]):
        path = folder / f"dye{i}.csv"
        path.write_text("nm,emission\n" + "".join(f"{w:g},{v:.6f}\n" for w, v in zip(WAVELENGTHS, spectrum)))
        paths.append(path)
    return paths


# (name, T, Z, pedestal, options): every option the cluster run cannot take, and the search's options beside them.
CASES = [
    ("refine on a series", 1, 2, 0, ["--refine", "--components", 3]),
    ("references and a free one, a gain", 1, 1, 0, ["--spectra", "{dye0}", "{dye1}", "--free", 1, "--gain", 1.5]),
    ("offset and gain", 1, 1, 100, ["--components", 3, "--offset", 100, "--gain", 1.5]),
    ("dark frame on a series", 1, 2, 100, ["--components", 3, "--dark", "{dark}"]),
    ("T x Z series", 2, 3, 0, ["--components", 3]),
    ("series plane by plane", 2, 1, 0, ["--components", 3, "--per-plane"]),
]


@pytest.mark.parametrize("name, times, depths, pedestal, options", CASES, ids=[c[0] for c in CASES])
def test_the_zarr_command_gives_the_stack_commands_results(cli, tmp_path, name, times, depths, pedestal, options):
    base = mixed(40, 44, 3, seed=7, pedestal=pedestal)
    scales = np.linspace(0.6, 1.0, times * depths).reshape(times, depths)
    planes = np.stack([np.stack([(base * s).astype(np.uint16) for s in row]) for row in scales])
    series = times * depths > 1
    axes = ("t" if times > 1 else "") + "c" + ("z" if depths > 1 else "") + "yx"
    write_zarr(tmp_path / "in.zarr", planes, axes, labels=not series)
    write_tiff(tmp_path / "in.tif", planes, series)
    dyes = references(tmp_path, 3)
    tifffile.imwrite(tmp_path / "dark.tif", np.full((40, 44), 100, np.uint16))
    given = [str(o).format(dye0=dyes[0], dye1=dyes[1], dark=tmp_path / "dark.tif") for o in options]

    status, out_tiff, err_tiff = cli("unmix", tmp_path / "in.tif", "--out", tmp_path / "out.ome.tif", *given)
    assert status == 0, err_tiff
    status, out_zarr, err_zarr = cli("unmix", tmp_path / "in.zarr", "--out", tmp_path / "out.zarr", *given)
    assert status == 0, err_zarr
    assert "is read into this process (about " in err_zarr and "unmixed here as a stack is" in err_zarr

    abundances, names, provenance, residual = tiff_result(tmp_path / "out.ome.tif")
    z_abundances, z_names, z_provenance, z_residual = zarr_result(tmp_path / "out.zarr", axes)
    assert z_abundances.dtype == np.float32 and z_abundances.tobytes() == abundances.tobytes()
    assert z_residual.tobytes() == residual.tobytes()
    if not series:  # an ImageJ hyperstack carries no wavelengths to name them by
        assert z_names == names
    for key in ("spectra", "components", "parameters", "messages", "detector", "diagnostics", "found", "warning",
                "build"):
        assert z_provenance.get(key) == provenance.get(key), key
    assert {k: v for k, v in z_provenance["residual"].items() if k != "path"} == {
        k: v for k, v in provenance["residual"].items() if k != "path"}
    if "--spectra" in options:
        assert z_provenance["references"] == provenance["references"]
    # The lines on standard output are the stack command's, but for the result's name.
    assert out_zarr.splitlines()[:-1] == out_tiff.splitlines()[:-1]
    assert z_provenance["input"]["shape_tzyxc"] == [times, depths, 40, 44, 32]


# (name, options, what tolvaran.find_spectra takes for them, method): the search's options on one plane, which the
# cluster runs on its bounded sample, and the offsets it takes away chunk by chunk on the workers.
SEARCHED = [
    ("offset given, refined", ["--refine", "--components", 3, "--offset", 100],
     {"refine": True, "components": 3, "offset": 100.0}, "nnls"),
    ("offset auto, refined", ["--refine", "--components", 3], {"refine": True, "components": 3, "offset": "auto"},
     "nnls"),
    ("dark frame, fixed search", ["--components", 3, "--dark", "{dark}"], {"components": 3, "dark": True}, "nnls"),
    ("offsets per channel, fixed search", ["--components", 3, "--offset", ",".join(f"{v:g}" for v in 90 + CHANNEL % 7)],
     {"components": 3, "offset": 90.0 + CHANNEL % 7}, "lsq"),
    ("refine", ["--refine", "--components", 3], {"refine": True, "components": 3}, "nnls"),
    ("auto count", ["--components", "auto"], {"components": "auto"}, "nnls"),
    ("threshold auto", ["--components", 3, "--threshold", "auto"], {"components": 3, "threshold": "auto"}, "lsq"),
    ("six refined", ["--components", 6], {"components": 6}, "nnls"),
    ("references and a free one", ["--spectra", "{dye0}", "{dye1}", "--free", 1], {"free": 1}, "nnls"),
]


@pytest.mark.parametrize("name, options, alone, method", SEARCHED, ids=[c[0] for c in SEARCHED])
def test_the_searchs_options_run_on_the_cluster_with_one_process_bits(cli, tmp_path, name, options, alone, method):
    import tolvaran

    from tolvaran import references as refs

    from tolvaran import camera

    cube = mixed(120, 130, 6 if "six" in name else 3, seed=7, pedestal=100 if {"offset", "dark"} & set(alone) else 0)
    # Chunks of 16 leave pieces of 8 lines and 2 columns; a bound of 4000 pixels searches every second pixel.
    write_zarr(tmp_path / "in.zarr", cube[None, None], "cyx")
    dyes = references(tmp_path, 3)
    dark = (90 + np.add.outer(np.arange(120), np.arange(130)) % 20).astype(np.uint16)
    tifffile.imwrite(tmp_path / "dark.tif", dark)
    given = [str(o).format(dye0=dyes[0], dye1=dyes[1], dark=tmp_path / "dark.tif") for o in options]
    status, out, err = cli("unmix", tmp_path / "in.zarr", "--out", tmp_path / "out.zarr", *given, "--method", method,
                           "--search-pixels", 4000, "--local-workers", 2, "--memory-limit", "1GiB")
    assert status == 0, err
    assert "whole planes" not in err and "searching: sample grid" in err and "abundances" in err
    # The fixed search places its regions from the grid; the others search the sample in this process.
    fixed = "fixed search" in name
    searched = "the grid is in; placing the regions" if fixed else "the sample is in; the search runs"
    assert f"searching: {searched} in this process (about" in err

    if "--spectra" in options:
        alone = {**alone, "known": refs.spectra_for([refs.read_reference(p) for p in dyes], WAVELENGTHS, 32),
                 "wavelengths": WAVELENGTHS}
    alone = dict(alone)
    # The command's --offset auto: estimated on the sample the search sees (the fixed search's takes none).
    offset = alone.pop("offset", None if fixed else "auto")
    if alone.pop("dark", False):  # a single run's find_spectra takes no dark frame with a bound that thins
        cube = camera.subtract_offset(cube, dark)[0]
    found = tolvaran.find_spectra(cube, search_pixels=4000, offset=offset, gain=1.0, max_grey=4096, residual=False,
                                  **alone)
    taken = np.asarray(found.detector["offset_channels"]) if isinstance(offset, str) else offset
    want = tolvaran.solve(cube, found.spectra, method=method, offset=taken, gain=1.0, max_grey=4096)
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert group["spectra"][:].tobytes() == found.spectra.tobytes()
    assert group["0"][:].tobytes() == np.ascontiguousarray(np.moveaxis(want.astype(np.float32), 2, 0)).tobytes()
    attrs = group.attrs["tolvaran"]
    assert attrs["complete"] is True and attrs["search_pixels"] == 4000
    if isinstance(offset, str):
        assert attrs["detector"]["offset_channels"] == found.detector["offset_channels"]
        assert (np.asarray(taken) > 100).all() == (name == "offset auto, refined")  # seen where there is one
    else:
        assert attrs["detector"]["offset_from"] == (
            "given: a dark frame" if "--dark" in options else "given: one per channel" if np.ndim(offset)
            else "given: a number" if offset else "none")
    names, _ = stackio.component_names(found.spectra, WAVELENGTHS, [r.name for r in map(
        refs.read_reference, dyes)] + ["found"] * found.components if "--spectra" in options else None)
    assert attrs["names"] == names[:found.components]
    if "--spectra" in options:
        assert [f["component"] for f in attrs["found"]] == [f["component"] for f in found.found]
        assert "found component 3: peak" in out
    elif "refine" in alone or "auto" in alone.values():  # the refined search's diagnostics, as the stack command's
        assert attrs["diagnostics"] == json.loads(json.dumps(found.diagnostics))
        assert found.diagnostics["summary"] in out
    if not fixed:  # (the fixed search's own grid, every second pixel, fits the bound here)
        # The bound is what makes the sample: the cube's every pixel would give other spectra.
        whole = tolvaran.find_spectra(cube, offset=offset, gain=1.0, max_grey=4096, residual=False, **alone)
        assert whole.spectra.tobytes() != found.spectra.tobytes()


def _run_patched(arguments, patch):
    """The command with tolvaran.ome_zarr._move_into_place replaced by `patch` (Python source of a function)."""
    code = ("import os, signal, sys, tolvaran.ome_zarr as z, tolvaran.cli as c\n" + patch +
            "z._move_into_place = moved\nsys.exit(c.main(sys.argv[1:]))")
    return subprocess.run([sys.executable, "-c", code, *map(str, arguments)], capture_output=True, text=True)


def files(folder):
    return {p.relative_to(folder): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


def test_a_zarr_result_made_from_whole_planes_is_whole_or_absent(cli, tmp_path):
    base = mixed(24, 24, 2, seed=3)
    write_zarr(tmp_path / "in.zarr", base[None, None], "cyx")
    arguments = ["unmix", tmp_path / "in.zarr", "--out", tmp_path / "out.zarr", "--gain", 1.5, "--quiet"]
    assert cli(*arguments)[0] == 0
    earlier = files(tmp_path / "out.zarr")
    # Killed at the last moment, with the store made and marked complete beside: the earlier result stays, and
    # the store beside is taken as input by neither path.
    killed = _run_patched(arguments, "def moved(made, out):\n    os.kill(os.getpid(), signal.SIGKILL)\n")
    assert killed.returncode == -signal.SIGKILL
    assert files(tmp_path / "out.zarr") == earlier
    [partial] = [p for p in tmp_path.iterdir() if ".partial-" in p.name]
    for extra in (["--gain", 1.5], ["--refine"], ["--local-workers", 1]):
        status, _, err = cli("unmix", partial, "--out", tmp_path / "again.zarr", *extra)
        assert status == 1 and "an unfinished tolvaran result" in err, err
    shutil.rmtree(partial)
    # A failure while moving it into place: one line, the earlier result, nothing beside.
    failed = _run_patched(arguments, "def moved(made, out):\n    raise OSError(28, 'No space left on device', out)\n")
    assert failed.returncode == 1 and failed.stderr.endswith("No space left on device\n"), failed.stderr
    assert files(tmp_path / "out.zarr") == earlier
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.zarr", "out.zarr"]
    # Someone else's folder is never replaced.
    (tmp_path / "notes.zarr").mkdir()
    status, _, err = cli("unmix", tmp_path / "in.zarr", "--out", tmp_path / "notes.zarr", "--gain", 1.5)
    assert status == 1 and "not an OME-Zarr result of tolvaran" in err


def test_whole_planes_that_cannot_fit_this_process_are_refused_before_any_is_read(tmp_path):
    write_zarr(tmp_path / "in.zarr", mixed(24, 24, 2, seed=3)[None, None], "cyx")
    from tolvaran import zarr_planes

    need = zarr_planes.memory_needed(tmp_path / "in.zarr", 2)
    assert need > 24 * 24 * 32 * 2  # the values and more
    # This machine, as if it had less memory than the run needs.
    code = ("import sys, tolvaran.zarr_planes as p, tolvaran.cli as c\n"
            f"p.available_memory = lambda: {need - 1}\n"
            "p.read_stack = lambda path: sys.exit('read anyway')\n"
            "sys.exit(c.main(sys.argv[1:]))")
    done = subprocess.run([sys.executable, "-c", code, "unmix", str(tmp_path / "in.zarr"), "--out",
                           str(tmp_path / "out.zarr"), "--gain", "1.5", "--components", "2"], capture_output=True,
                          text=True)
    assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
    assert done.stderr.startswith("tolvaran: error: whole planes are needed for --gain: ")
    assert f"about {need / 2**30:.1f} GiB here" in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.zarr"]
