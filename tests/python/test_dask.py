"""tolvaran.dask and the OME-Zarr command: Tolvaran's own bits from chunked cubes on a cluster of two processes."""

import importlib.util
import json
import os
import re
import signal
import subprocess
import sys

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")

import tolvaran  # noqa: E402
import tolvaran.dask as tdask  # noqa: E402
from cubes import mixed_cube  # noqa: E402


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as local:
        with distributed.Client(local) as client:
            yield client


def run_tolvaran(program, folder, cube, k, options):
    """Tolvaran on `cube` -> (spectra channels x K, abundances H x W x K)."""
    height, width, channels = cube.shape
    cube.tofile(folder / "cube.raw")
    arguments = ["-x", width, "-y", height, "-c", channels, "-n", k, *options, "-s", "out.spectra", "cube.raw", "out.raw"]
    subprocess.run([program, *map(str, arguments)], cwd=folder, check=True, stdout=subprocess.DEVNULL)
    spectra = np.fromfile(folder / "out.spectra", dtype="<f8")
    k = spectra.size // channels
    return spectra.reshape(channels, k), np.fromfile(folder / "out.raw", dtype="<u2").reshape(height, width, k)


def program_options(method, gaussian, spectral):
    return [f"-u{method}", f"-g{gaussian}", f"-f{spectral}"]


# (name, cube, K, method, gaussian, spectral filter, chunks). Chunks never
# divide the image; the small ones are narrower than the sample grid's step,
# the filters' reach, the regions and the real-time method's blocks.
CASES = [
    ("sample2-default", ("sample", 2), 2, 6, 0.0, 1, (32, 27)),
    ("sample2-realtime-gauss", ("sample", 2), 2, 0, 1.0, 1, (25, 19)),
    ("sample3-lsq-spectral", ("sample", 3), 3, 1, 0.0, 3, (16, 23)),
    ("sample3-nnls-both-tiny", ("sample", 3), 3, 2, 0.7, 3, (7, 5)),
    ("sample4-weighted", ("sample", 4), 4, 3, 0.0, 1, (31, 17)),
    ("sample4-nnls-spectral5", ("sample", 4), 4, 2, 0.0, 5, (20, 21)),
    ("random2-weighted-gauss-lines", ("random", 2), 2, 3, 1.5, 1, (1, 9)),
    ("random3-realtime-columns", ("random", 3), 3, 0, 0.0, 1, (5, 1)),
    ("random4-lsq-both", ("random", 4), 4, 1, 0.6, 3, (9, 11)),
    ("random4-nnls-estimate", ("random", 4), 0, 2, 0.0, 1, (13, 13)),
    ("random3-default-gauss", ("random", 3), 3, 6, 2.0, 1, (6, 8)),
    ("random2-weighted-spectral-split-channels", ("random", 2), 2, 3, 0.0, 3, (10, 12, 8)),
]


@pytest.fixture(scope="module")
def cubes(sample_cubes):
    def make(kind, k):
        if kind == "sample":
            return sample_cubes(k, 58, 50)[1]
        return mixed_cube(26, 34, k, seed=17)  # a seed on which every search finds K distinct peaks

    return make


@pytest.mark.parametrize("name, cube_of, k, method, gaussian, spectral, chunks", CASES, ids=[c[0] for c in CASES])
def test_unmix_gives_tolvarans_bits(cluster, cubes, tolvaran_program, tmp_path, name, cube_of, k, method, gaussian,
                                    spectral, chunks):
    cube = cubes(*cube_of)
    want_spectra, want_abundances = run_tolvaran(tolvaran_program, tmp_path, cube, k,
                                                 program_options(method, gaussian, spectral))
    array = da.from_array(cube, chunks=chunks if len(chunks) == 3 else chunks + (-1,))
    spectra, abundances = tdask.unmix(array, components=k, method=method, gaussian=gaussian, spectral_filter=spectral)
    assert isinstance(abundances, da.Array) and abundances.dtype == np.uint16
    assert abundances.chunks[:2] == array.chunks[:2]
    assert spectra.dtype == np.float64 and spectra.tobytes() == want_spectra.tobytes()
    got = abundances.compute()
    assert got.shape == want_abundances.shape
    assert np.array_equal(got, want_abundances), f"{np.count_nonzero(got != want_abundances)} values differ"
    if method != 6:
        assert got.any()


@pytest.mark.parametrize("method", [0, 1, 2, 3])
def test_solve_gives_the_librarys_doubles(cluster, method):
    cube = mixed_cube(23, 29, 3, seed=7)
    spectra = tolvaran.find_spectra(cube, components=3, gaussian=0.8, spectral_filter=3).spectra
    want = tolvaran.solve(cube, spectra, method=method, gaussian=0.8, spectral_filter=3)
    got = tdask.solve(da.from_array(cube, chunks=(4, 6, 32)), spectra, method=method, gaussian=0.8,
                      spectral_filter=3)
    assert got.dtype == np.float64 and got.compute().tobytes() == want.tobytes()


def test_a_cube_without_bright_pixels_gives_tolvarans_zero_tables(cluster):
    # Too dark for any direction sample: Tolvaran writes zeros.
    cube = np.full((20, 24, 32), 3, np.uint16)
    want = tolvaran.unmix(cube, components=3, method=2)
    spectra, abundances = tdask.unmix(da.from_array(cube, chunks=(7, 7, 32)), components=3, method=2)
    assert spectra.tobytes() == want.spectra.tobytes()
    assert abundances.compute().tobytes() == want.abundances.tobytes()


def grid_pieces(grid, seed):
    """The grid cut at random lines and columns into pieces (some a single pixel), in a shuffled order, every
    other one as doubles."""
    rng = np.random.default_rng(seed)
    cuts = [np.unique(np.concatenate([[0, n], rng.integers(1, n, 6), [1, n - 1]])) for n in grid.shape[:2]]
    pieces = [(top, left, grid[top:bottom, left:right])
              for top, bottom in zip(cuts[0][:-1], cuts[0][1:]) for left, right in zip(cuts[1][:-1], cuts[1][1:])]
    rng.shuffle(pieces)
    return [(int(top), int(left), values.astype(np.float64) if i % 2 else values.copy())
            for i, (top, left, values) in enumerate(pieces)]


def test_the_grid_builder_takes_pieces_in_any_order_and_size():
    cube = mixed_cube(27, 35, 4, seed=17)
    step = tolvaran._core.pieces.sample_step()
    options = tolvaran._options(4, 2, 4096, 0.1, 0.0, 1)
    whole = tolvaran._core.pieces.GridBuilder(27, 35, 32, options)
    assert whole.shape == (14, 18)
    whole.add(0, 0, cube[::step, ::step])
    want = whole.search()
    assert want[0] == 0 and len(want[2]) == 4
    builder = tolvaran._core.pieces.GridBuilder(27, 35, 32, options)
    pieces = grid_pieces(cube[::step, ::step], seed=3)
    first_top, first_left, first = pieces[0]
    builder.add(first_top, first_left, first)
    # Refused whole: the pixels it would have added beside the given ones come later from their own pieces.
    with pytest.raises(ValueError, match="already given"):
        builder.add(min(max(first_top - 1, 0), 11), min(max(first_left - 1, 0), 15), np.zeros((3, 3, 32), np.uint16))
    with pytest.raises(ValueError, match="not whole"):
        builder.search()
    for top, left, values in pieces[1:]:
        builder.add(top, left, values)
    assert builder.search() == want
    with pytest.raises(ValueError, match="searched"):
        builder.search()


@pytest.mark.parametrize(
    "top, left, shape, words",
    [
        (-1, 0, (1, 1, 32), "not inside"),
        (13, 0, (2, 1, 32), "not inside"),
        (0, 17, (1, 2, 32), "not inside"),
        (14, 0, (1, 1, 32), "not inside"),
        (0, 0, (2, 2, 31), "channels"),
    ],
)
def test_the_grid_builder_refuses_pieces_that_do_not_fit(top, left, shape, words):
    builder = tolvaran._core.pieces.GridBuilder(27, 35, 32, tolvaran._options(2, 2, 4096, 0.1, 0.0, 1))
    with pytest.raises(ValueError, match=words):
        builder.add(top, left, np.zeros(shape, np.uint16))


@pytest.mark.parametrize(
    "array, words",
    [
        (da.zeros((8, 8, 32), dtype=np.float32, chunks=4), "uint16"),
        (da.zeros((8, 32), dtype=np.uint16, chunks=4), "three dimensions"),
        (da.zeros((0, 8, 32), dtype=np.uint16, chunks=4), "empty"),
    ],
)
def test_arrays_no_run_takes_are_refused(array, words):
    with pytest.raises(ValueError, match=words):
        tdask.unmix(array)


def write_ome_zarr(path, cube, chunk, dtype=None, labels=None, pixel=None):
    """`cube` (H, W, C) as an NGFF 0.4 image of axes c, y, x, one channel to a chunk."""
    group = zarr.open_group(str(path), mode="w")
    data = np.moveaxis(cube, 2, 0)
    group.create_dataset("0", data=data.astype(dtype or data.dtype), chunks=(1, chunk, chunk))
    space = [{"name": "y", "type": "space"}, {"name": "x", "type": "space"}]
    scale = [1, 1, 1]
    if pixel is not None:
        space = [dict(axis, unit="micrometer") for axis in space]
        scale = [1, pixel[1], pixel[0]]
    group.attrs["multiscales"] = [{
        "version": "0.4",
        "axes": [{"name": "c", "type": "channel"}] + space,
        "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": scale}]}],
    }]
    if labels is not None:
        group.attrs["omero"] = {"channels": [{"label": label} for label in labels]}


def test_chunks_from_a_damaged_store_never_size_a_task(cli, tmp_path):
    write_ome_zarr(tmp_path / "in.zarr", mixed_cube(8, 8, 2, seed=1), 8)
    header = tmp_path / "in.zarr" / "0" / ".zarray"
    meta = json.loads(header.read_text())
    meta["shape"], meta["chunks"] = [32, 300000, 300000], [1, 300000, 300000]
    header.write_text(json.dumps(meta))
    status, _, err = cli("unmix", tmp_path / "in.zarr", "--out", tmp_path / "out.zarr", "--local-workers", 1)
    # Each task reads a chunk's whole spectra: 300000 x 300000 x 32 values.
    assert status == 1 and err == (f"tolvaran: error: {tmp_path / 'in.zarr'}: chunks of 5760000000000 bytes, more"
                                   " than a worker should hold (4 GiB); give a smaller --chunk or rechunk the"
                                   " store\n")
    # Small stored chunks, but a --chunk too large for any worker.
    meta["chunks"] = [1, 1000, 1000]
    header.write_text(json.dumps(meta))
    status, _, err = cli("unmix", tmp_path / "in.zarr", "--out", tmp_path / "out.zarr", "--chunk", 20000,
                         "--local-workers", 1)
    assert status == 1 and "chunks of 25600000000 bytes, more than a worker should hold" in err
    assert not (tmp_path / "out.zarr").exists()


def tree(path):
    """Every file under `path` with its bytes: a store compared byte for byte."""
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


def test_the_command_unmixes_ome_zarr_on_a_local_cluster(cli, sample_cubes, tolvaran_program, tmp_path):
    _, cube = sample_cubes(3, 58, 50)
    labels = [f"{410 + 9 * c} nm" for c in range(32)]
    # Big-endian, as some writers store it; with wavelengths in the labels and a pixel size.
    write_ome_zarr(tmp_path / "in.zarr", cube, 24, dtype=">u2", labels=labels, pixel=(0.25, 0.5))
    status, out, err = cli("unmix", tmp_path / "in.zarr", "--out", tmp_path / "out.zarr", "--components", 3,
                           "--method", "nnls", "--gaussian", 1.0, "--local-workers", 2, "--memory-limit", "1GiB")
    assert status == 0, err
    assert "searching: sample grid" in err and "abundances" in err and "100%" in err and out == ""
    want_spectra, _ = run_tolvaran(tolvaran_program, tmp_path, cube, 3, ["-u2", "-g1.0"])
    result = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    # The TIFF path's float32 values: tolvaran.solve with the spectra file's table.
    want = tolvaran.solve(cube, want_spectra, method="nnls", gaussian=1.0).astype(np.float32)
    assert result["0"].dtype == np.float32
    assert np.moveaxis(result["0"][:], 0, 2).tobytes() == want.tobytes()
    assert result["spectra"][:].tobytes() == want_spectra.tobytes()
    attrs = json.loads((tmp_path / "out.zarr" / ".zattrs").read_text())
    assert attrs["multiscales"][0]["version"] == "0.4"
    assert [a["name"] for a in attrs["multiscales"][0]["axes"]] == ["c", "y", "x"]
    assert attrs["multiscales"][0]["axes"][2]["unit"] == "micrometer"
    assert attrs["multiscales"][0]["datasets"][0]["coordinateTransformations"][0]["scale"] == [1, 0.5, 0.25]
    peaks = [410 + 9 * int(p) for p in np.argmax(want_spectra, axis=0)]
    channels = attrs["omero"]["channels"]
    assert [c["label"] for c in channels] == [f"{p} nm" for p in peaks]
    for k, channel in enumerate(channels):
        assert channel["window"]["end"] == float(want[..., k].max()) > 0 and channel["window"]["start"] <= 0
    assert attrs["tolvaran"]["complete"] is True
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.endswith(".zarr") or ".zarr." in p.name) == [
        "in.zarr", "out.zarr"]


def test_uneven_chunks_lose_no_lines(cluster, tmp_path):
    from tolvaran import ome_zarr

    cube = mixed_cube(40, 45, 2, seed=17)
    spectra = tolvaran.find_spectra(cube, components=2).spectra
    want = tolvaran.solve(cube, spectra, method="nnls").astype(np.float32)
    # Chunks of every size: the output's grid (7 x 11) cuts through most of them.
    array = da.from_array(cube, chunks=((7, 3, 12, 1, 9, 8), (11, 2, 20, 5, 7), (32,)))
    options = {"components": 2, "method": 2}
    for run in range(3):
        out = tmp_path / f"r{run}.zarr"
        ome_zarr.write_unmixed(cluster, array, out, options)
        got = np.moveaxis(zarr.open_group(str(out), mode="r")["0"][:], 0, 2)
        assert got.tobytes() == want.tobytes(), f"run {run}: {np.count_nonzero(got != want)} values differ"


@pytest.mark.parametrize(
    "extra, words",
    [
        (["--out", "{tmp}/out.tif"], "OME-Zarr"),
        (["--out", "{tmp}/out.zarr", "--scheduler", "tcp://127.0.0.1:1", "--local-workers", "2"], "--scheduler"),
        # Options that read whole planes (tests/python/test_zarr_parity.py) still write OME-Zarr only.
        (["--out", "{tmp}/out.tif", "--refine"], "OME-Zarr"),
        (["--out", "{tmp}/out.tif", "--components", "auto"], "OME-Zarr"),
        (["--out", "{tmp}/out.ome.tif", "--spectra", "{tmp}/a.csv", "{tmp}/a.csv"], "works with unmix only"),
    ],
)
def test_the_command_refuses_mixed_outputs_and_clusters(cli, tmp_path, extra, words):
    write_ome_zarr(tmp_path / "in.zarr", mixed_cube(8, 8, 2, seed=1), 8)
    command = "solve" if "--spectra" in extra else "unmix"
    status, _, err = cli(command, tmp_path / "in.zarr", *[e.format(tmp=tmp_path) for e in extra])
    assert status == 1 and words in err and err.count("\n") == 1, err


def _someone_elses(tmp_path):
    """What a careless --out may name, each to be left as it is."""
    notes = tmp_path / "notes.zarr"
    (notes / "sub").mkdir(parents=True)
    (notes / "thesis.txt").write_text("three years of work")
    (notes / "sub" / "data.bin").write_bytes(b"\x00\x01")
    (tmp_path / "file.zarr").write_text("a file")
    (tmp_path / "link.zarr").symlink_to(notes)
    write_ome_zarr(tmp_path / "image.zarr", mixed_cube(8, 8, 2, seed=2), 8)  # an OME-Zarr, but not a result


@pytest.mark.parametrize("out, words", [
    ("in.zarr", "is the input itself"),
    ("in.zarr/", "is the input itself"),
    ("in.zarr/inner.zarr", "lies inside the input"),
    ("notes.zarr", "a folder that is not an OME-Zarr result of tolvaran"),
    ("image.zarr", "a folder that is not an OME-Zarr result of tolvaran"),
    ("file.zarr", "is a file, not an OME-Zarr result"),
    ("link.zarr", "is a symbolic link"),
    ("nowhere/out.zarr", "no folder"),
], ids=["the input", "the input with a slash", "inside the input", "a folder of notes", "someone's image",
        "a file", "a link", "no folder"])
def test_the_command_replaces_nothing_but_its_own_results(cli, tmp_path, out, words):
    # A dark cube: the search would fail with its own words, so the refusal comes before it.
    write_ome_zarr(tmp_path / "in.zarr", np.zeros((8, 8, 32), np.uint16), 8)
    _someone_elses(tmp_path)
    before = tree(tmp_path)
    status, stdout, err = cli("unmix", tmp_path / "in.zarr", "--out", f"{tmp_path}/{out}", "--local-workers", 1)
    assert status == 1 and stdout == ""
    assert err.startswith("tolvaran: error: ") and err.count("\n") == 1 and words in err, err
    assert tree(tmp_path) == before


def test_a_stopped_run_leaves_the_earlier_result_and_an_unfinished_store_no_run_takes(cli, tmp_path):
    cube = mixed_cube(16, 16, 2, seed=17)
    write_ome_zarr(tmp_path / "in.zarr", cube, 8)
    arguments = ["unmix", tmp_path / "in.zarr", "--out", tmp_path / "out.zarr", "--local-workers", 1, "--quiet"]
    assert cli(*arguments)[0] == 0
    earlier = tree(tmp_path / "out.zarr")
    # Killed when the first chunk of abundances is written.
    killed = subprocess.run(
        [sys.executable, "-c", "import os, signal, sys, tolvaran.ome_zarr as z, tolvaran.cli as c;"
         "shown = z._every_tenth; z._every_tenth = lambda say, what: (lambda done, total: os.kill(os.getpid(),"
         " signal.SIGKILL)) if what == 'abundances' else shown(say, what);"
         "sys.exit(c.main(sys.argv[1:]))", *map(str, arguments), "--method", "lsq"],
        capture_output=True, text=True)
    assert killed.returncode == -signal.SIGKILL
    assert tree(tmp_path / "out.zarr") == earlier
    [partial] = [p for p in tmp_path.iterdir() if p.name.startswith(".out.zarr.partial-")]
    assert json.loads((partial / ".zattrs").read_text())["tolvaran"]["complete"] is False
    status, _, err = cli("unmix", partial, "--out", tmp_path / "again.zarr", "--local-workers", 1)
    assert status == 1 and "an unfinished tolvaran result" in err
    # A failure during the run removes its own store and keeps the earlier result.
    status, _, err = cli(*arguments, "--method", "weighted", "--max-grey", 1)
    assert status == 1 and err.splitlines()[-1].startswith("tolvaran: error: the search found no spectra")
    assert tree(tmp_path / "out.zarr") == earlier
    assert [p.name for p in tmp_path.iterdir() if ".partial-" in p.name] == [partial.name]
    # A run over its own earlier result replaces it.
    assert cli(*arguments, "--method", "lsq")[0] == 0
    assert json.loads((tmp_path / "out.zarr" / ".zattrs").read_text())["tolvaran"]["method"] == "lsq"


def _spectra_case(make):
    channel = np.arange(8.0)
    good = np.stack([np.exp(-0.5 * ((channel - 2) / 1.5) ** 2), np.exp(-0.5 * ((channel - 5) / 1.5) ** 2)], axis=1)
    return make(good)


# (name, cube channels, spectra, words): tolvaran.solve, tolvaran.dask.solve and
# the C++ library's Solve (whose messages tolvaran.solve raises as they are)
# refuse each with one ValueError and the same words.
SPECTRA_REFUSALS = [
    ("one spectrum", 8, _spectra_case(lambda s: s[:, :1]), "the number of spectra must be 2 to 8, not 1"),
    ("nine spectra", 8, np.ones((8, 9)), "the number of spectra must be 2 to 8, not 9"),
    ("no spectra", 8, np.ones((8, 0)), "the number of spectra must be 2 to 8, not 0"),
    ("rows for other channels", 8, _spectra_case(lambda s: s[:7]), "the spectra have 7 channels, the cube 8"),
    ("more spectra than channels", 3, np.eye(3, 4) + np.eye(3, 4, 1),
     "4 spectra cannot be told apart in 3 channels: give at most 3"),
    ("not a number", 8, _spectra_case(lambda s: np.where(s > 0.9, np.nan, s)),
     "spectrum 1 holds a value that is not finite"),
    ("infinite", 8, _spectra_case(lambda s: s * [1, np.inf]), "spectrum 2 holds a value that is not finite"),
    ("all zeros", 8, _spectra_case(lambda s: s * [0, 1]), "spectrum 1 is all zeros"),
    ("nothing above 0", 8, _spectra_case(lambda s: s * [1, -1]),
     "spectrum 2 has no value above 0: it has no peak to be scaled to"),
    ("linearly dependent", 8, _spectra_case(lambda s: np.c_[s[:, 0], 3 * s[:, 0]]),
     "the spectra are linearly dependent: no method can tell their components apart"),
    ("flat", 8, np.ones(8), "spectra must have two dimensions (channels, components), not 1"),
    ("complex", 8, _spectra_case(lambda s: s + 1j), "spectra must be real numbers, not complex128"),
]


@pytest.mark.parametrize("channels,spectra,words", [c[1:] for c in SPECTRA_REFUSALS],
                         ids=[c[0] for c in SPECTRA_REFUSALS])
def test_spectra_are_refused_alike_in_memory_and_on_dask(channels, spectra, words):
    cube = np.full((9, 7, channels), 100, np.uint16)
    for method in ("realtime", "nnls", 6):
        with pytest.raises(ValueError) as in_memory:
            tolvaran.solve(cube, spectra, method=method)
        with pytest.raises(ValueError) as on_dask:
            # Refused before a task is made: the graph of an unknown array would fail if touched.
            tdask.solve(da.from_array(cube, chunks=(4, 4, channels)), spectra, method=method)
        assert str(in_memory.value) == str(on_dask.value) == words


@pytest.mark.parametrize("method", [0, 1, 2, 3])
def test_solve_does_not_depend_on_the_spectras_scale(cluster, method):
    cube = mixed_cube(26, 34, 3, seed=17)
    unit = tolvaran.find_spectra(cube, components=3).spectra
    at_one = tolvaran.solve(cube, unit, method=method)
    assert at_one.max() > 100
    for scale in (1e-5, 0.1, 30.0):
        scaled = tolvaran.solve(cube, unit * scale, method=method)
        np.testing.assert_allclose(scaled * scale, at_one, rtol=1e-9, atol=1e-9 * at_one.max())
        # The run in pieces scales as the library does: the same bits.
        on_dask = tdask.solve(da.from_array(cube, chunks=(8, 5, 32)), unit * scale, method=method).compute()
        assert on_dask.tobytes() == scaled.tobytes()


@pytest.mark.parametrize("channels,keywords", [
    (32, dict(max_grey=0)),
    (32, dict(max_grey=-3, components=0)),
    (6, dict(components=2)),  # too few channels for the bands of two
    (12, dict(components=4)),
    (6, dict(components=0)),  # an estimate searches at least two
], ids=["grey 0", "grey below 0, estimate", "6 channels for 2", "12 channels for 4", "6 channels, estimate"])
def test_a_run_on_dask_refuses_what_the_whole_run_refuses_before_any_work(channels, keywords):
    cube = np.full((20, 18, channels), 100, np.uint16)
    with pytest.raises(ValueError) as whole:
        tolvaran.unmix(cube, **keywords)

    def untouchable(block):
        raise AssertionError("a chunk was read")

    lazy = da.from_array(cube, chunks=(7, 6, channels)).map_blocks(untouchable, dtype=np.uint16)
    for call in (tdask.check, tdask.plan, tdask.unmix):
        with pytest.raises(ValueError) as pieces:
            call(lazy, **keywords)
        assert str(pieces.value) == str(whole.value)


def test_the_command_on_a_cluster_without_workers_waits_a_bounded_time_and_says_so(cli, tmp_path):
    write_ome_zarr(tmp_path / "in.zarr", mixed_cube(16, 16, 2, seed=1), 8)
    with distributed.LocalCluster(n_workers=0, processes=False, protocol="tcp://", dashboard_address=None) as empty:
        status, out, err = cli("unmix", tmp_path / "in.zarr", "--out", tmp_path / "out.zarr",
                               "--scheduler", empty.scheduler_address, "--worker-wait", 1.5)
    assert status == 1 and out == ""
    assert err.splitlines()[-1] == (f"tolvaran: error: --scheduler {empty.scheduler_address} has no workers: none "
                                    "joined in 1.5 s (start workers for it, or give --worker-wait a longer time)")
    assert len(err.splitlines()) <= 2 and not (tmp_path / "out.zarr").exists()


@pytest.mark.parametrize("extra, words", [
    # Too small for the chunk (and the worker itself): said before any chunk is read, with what would do.
    (["--local-workers", 1, "--memory-limit", "100MiB", "--chunk", 256],
     r"the local cluster: a worker's memory limit of 100 MiB cannot solve chunks of 256 x 256 pixels and 32 "
     r"channels: each worker needs about (\d+) MiB \(\d+ MiB itself, \d+ MiB for a chunk\); give a larger memory "
     r"limit or a smaller --chunk"),
    (["--scheduler", "ucx://127.0.0.1:8786"],
     "--scheduler ucx://127.0.0.1:8786: the ucx protocol needs the Python module 'ucp', which is not installed; "
     "give a tcp:// address"),
    # The whole run's refusals, before any cluster is started.
    (["--max-grey", 0, "--local-workers", 1], "the maximal grey value must be positive, not 0"),
    # The search's and the detector's options the cluster takes, refused as the stack command refuses them.
    (["--offset", "1,2,3", "--local-workers", 1], "--offset gives 3 values for 32 channels"),
    (["--components", 9, "--local-workers", 1], r"--components 9: the search finds 2 to 8 components \(0 estimates\)"),
    (["--free", 1, "--refine", "--local-workers", 1],
     "--free finds components beside known ones: give them with --spectra"),
], ids=["memory limit", "ucx", "grey scale", "offsets", "components", "free alone"])
def test_the_command_says_in_one_line_what_the_cluster_cannot_do(cli, tmp_path, extra, words):
    if "ucx" in str(extra) and importlib.util.find_spec("ucp") is not None:
        pytest.skip("ucx-py is installed here")
    write_ome_zarr(tmp_path / "in.zarr", mixed_cube(300, 280, 2, seed=1), 128)
    status, out, err = cli("unmix", tmp_path / "in.zarr", "--out", tmp_path / "out.zarr", *extra)
    assert (status, out) == (1, "") and len(err.splitlines()) == 1, err
    found = re.fullmatch("tolvaran: error: " + words, err.strip())
    assert found, err
    assert not (tmp_path / "out.zarr").exists()
    if found.groups():
        # The limit it names is enough.
        needed = found.group(1)
        status, _, err = cli("unmix", tmp_path / "in.zarr", "--out", tmp_path / "out.zarr",
                             *extra[:3], f"{needed}MiB", *extra[4:])
        assert status == 0, err


def _dies(_):
    os._exit(1)


def test_a_worker_killed_on_a_task_is_one_line_with_what_a_chunk_needs():
    from tolvaran import _cluster

    array = da.zeros((300, 280, 32), dtype=np.uint16, chunks=(128, 128, 32))
    options = tolvaran._options(components=2, method=2)
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as local, distributed.Client(local) as client:
            with pytest.raises(ValueError) as failed:
                with _cluster.reported_failures(array, options, "the local cluster"):
                    client.submit(_dies, 1).result()
    need = -(-_cluster.piece_bytes(array, options) // _cluster.MiB)
    assert str(failed.value) == (
        "the local cluster: the workers died while computing a chunk, most likely for want of memory: a chunk of "
        f"128 x 128 pixels and 32 channels needs about {need} MiB beside the worker itself; give a larger memory "
        "limit or a smaller --chunk")
