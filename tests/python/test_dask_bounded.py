"""The bounded search on a cluster: the caller searches a sample whose size depends on the cube's sizes alone, and
a run in one process given the same bound gives the same bits."""

import pickle

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import tolvaran  # noqa: E402
import tolvaran.dask as tdask  # noqa: E402
from tolvaran import _core, _sample  # noqa: E402
from cubes import mixed_cube  # noqa: E402

ALONE = {"offset": None, "gain": 1.0, "max_grey": 4096}  # the counts as Tolvaran takes them


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as local:
        with distributed.Client(local) as client:
            yield client


@pytest.fixture(scope="module")
def cubes(sample_cubes):
    def make(kind, k):
        if kind == "sample":
            return sample_cubes(k, 100, 90)[1]  # 90 x 100: a grid of 45 x 50 = 2250 pixels unbounded
        return mixed_cube(70, 64, k, seed=17)  # a grid of 35 x 32 = 1120

    return make


# (name, cube, K, method, gaussian, spectral filter, chunks, bound, its step). The chunks never divide the image
# nor fall on the bounded grid's step; the bounds thin the grid to steps of 3 to 5.
CASES = [
    ("sample2-realtime", ("sample", 2), 2, 0, 0.0, 1, (32, 27), 1100, 3),
    ("sample3-lsq-gauss", ("sample", 3), 3, 1, 1.0, 1, (25, 19), 600, 4),
    ("sample4-nnls-spectral", ("sample", 4), 4, 2, 0.0, 3, (16, 23), 1020, 3),
    ("sample4-weighted-both", ("sample", 4), 4, 3, 0.7, 3, (7, 11), 400, 5),
    ("sample3-none", ("sample", 3), 3, 6, 0.0, 1, (31, 17), 575, 4),
    ("random2-weighted", ("random", 2), 2, 3, 0.0, 1, (13, 9), 600, 3),
    ("random3-nnls-gauss", ("random", 3), 3, 2, 1.5, 1, (9, 31), 528, 3),
    ("random4-realtime-spectral", ("random", 4), 4, 0, 0.0, 5, (20, 21), 300, 4),
    ("random4-lsq-estimate", ("random", 4), 0, 1, 0.0, 1, (11, 13), 1000, 3),
    ("random3-nnls-unbounded-fit", ("random", 3), 3, 2, 0.0, 1, (17, 17), 1120, 2),
]


@pytest.mark.parametrize("name, cube_of, k, method, gaussian, spectral, chunks, bound, step", CASES,
                         ids=[c[0] for c in CASES])
def test_a_bounded_cluster_run_gives_the_bounded_single_runs_bits(cluster, cubes, name, cube_of, k, method, gaussian,
                                                                  spectral, chunks, bound, step):
    cube = cubes(*cube_of)
    assert _core.pieces.search_step(tolvaran.Options(search_pixels=bound), *cube.shape[:2]) == step
    alone = tolvaran.unmix(cube, components=k, method=method, gaussian=gaussian, spectral_filter=spectral,
                           search_pixels=bound, **ALONE)
    assert alone.status == 0 and alone.spectra.any(), alone.messages
    spectra, abundances = tdask.unmix(da.from_array(cube, chunks=chunks + (-1,)), components=k, method=method,
                                      gaussian=gaussian, spectral_filter=spectral, search_pixels=bound)
    assert spectra.tobytes() == alone.spectra.tobytes()
    got = abundances.compute()
    assert np.array_equal(got, alone.abundances), f"{np.count_nonzero(got != alone.abundances)} values differ"
    if step == 2:
        # A bound the grid fits is no bound: Tolvaran's own bits.
        unbounded = tolvaran.unmix(cube, components=k, method=method, gaussian=gaussian, spectral_filter=spectral,
                                   **ALONE)
        assert unbounded.spectra.tobytes() == spectra.tobytes()
        assert np.array_equal(unbounded.abundances, got)


def test_the_bound_chooses_the_samples_by_the_sizes_alone():
    # A cube whose values differ only off the bounded grid is searched alike (the regions fall in the same
    # places); without the bound the same change moves them.
    cube = mixed_cube(70, 64, 3, seed=5)
    step = _core.pieces.search_step(tolvaran.Options(search_pixels=600), 70, 64)
    assert step == 3
    off = cube.copy()
    off[1::step, :, :] = 0  # only lines the bounded grid skips (and half of them on the unbounded grid)

    def regions(c, bound):
        return tdask.plan(da.from_array(c, chunks=(20, 20, 32)), components=3, search_pixels=bound).regions

    assert regions(cube, 600) == regions(off, 600)
    assert regions(cube, None) != regions(off, None)


def test_options_carry_the_bound_through_pickles_and_dask_keys():
    # Tasks are named by their options' token: two bounds must never share a task's result.
    a, b = tolvaran.Options(search_pixels=400), tolvaran.Options(search_pixels=401)
    assert pickle.loads(pickle.dumps(a)).search_pixels == 400 and pickle.loads(pickle.dumps(a)) == a
    assert a != b and dask.base.tokenize(a) != dask.base.tokenize(b)


# (name, cube, the keywords of find_spectra, chunks, bound)
FIND_CASES = [
    ("fixed-sample3", ("sample", 3), {"components": 3, "gaussian": 0.8}, (23, 17), 600),
    ("refined-sample4", ("sample", 4), {"components": 4, "refine": True}, (32, 27), 2000),
    ("refined-random3-auto-threshold", ("random", 3), {"components": 3, "threshold": "auto", "refine": True},
     (13, 9), 1500),
    ("auto-count-sample4", ("sample", 4), {"components": "auto", "spectral_filter": 3}, (20, 21), 3000),
    ("refined-unbounded-random2", ("random", 2), {"components": 2, "refine": True}, (11, 31), None),
    ("known-free-sample3", ("sample", 3), {"known": "first", "free": 2, "residual": True}, (25, 19), 1500),
]


@pytest.mark.parametrize("name, cube_of, keywords, chunks, bound", FIND_CASES, ids=[c[0] for c in FIND_CASES])
def test_find_spectra_on_a_cluster_gives_the_single_runs_result(cluster, cubes, name, cube_of, keywords, chunks,
                                                               bound):
    cube = cubes(*cube_of)
    keywords = dict(keywords)
    if keywords.get("known") == "first":
        keywords["known"] = tolvaran.find_spectra(cube, components=3, **ALONE).spectra[:, :1]
    keywords.setdefault("residual", False)
    alone = tolvaran.find_spectra(cube, search_pixels=bound, **ALONE, **keywords)
    assert alone.status == 0 and alone.spectra.any(), alone.messages
    found = tdask.find_spectra(da.from_array(cube, chunks=chunks + (-1,)), search_pixels=bound, **keywords)
    assert found.components == alone.components
    assert found.spectra.tobytes() == alone.spectra.tobytes()
    for name in ("fixed_spectra", "residual"):
        mine, theirs = getattr(found, name), getattr(alone, name)
        assert (mine is None) == (theirs is None) and (mine is None or mine.tobytes() == theirs.tobytes())
    assert (found.diagnostics is None) == (alone.diagnostics is None)
    if bound and "refine" in keywords:
        # The bound thins these cubes: the sample, not the cube, was searched.
        assert _sample.step(*cube.shape[:2], bound) > 1
        whole = tolvaran.find_spectra(cube, **ALONE, **keywords)
        assert whole.spectra.tobytes() != found.spectra.tobytes()


@pytest.mark.parametrize("call, words", [
    (lambda a: tdask.unmix(a, components=2, search_pixels=-1), "search_pixels must be 0"),
    (lambda a: tolvaran.unmix(a.compute(), components=2, search_pixels=1 << 63), "below 2\\^63"),
    (lambda a: tdask.find_spectra(a, components=2, refine=True, gaussian=1.0, search_pixels=100),
     "smooths the whole cube"),
    (lambda a: tdask.find_spectra(a, components=2, residual=True), "residual solves every pixel"),
    (lambda a: tdask.find_spectra(a, components=2, offset="auto"), "the fixed search takes the counts as they are"),
    (lambda a: tolvaran.find_spectra(a.compute(), components=2, refine=True, gaussian=1.0, search_pixels=100),
     "smooths the whole cube"),
])
def test_bounds_no_search_can_take_are_refused_before_any_work(call, words):
    array = da.from_array(mixed_cube(30, 30, 2, seed=3), chunks=(10, 10, 32))
    with pytest.raises(ValueError, match=words):
        call(array)


def test_the_command_searches_the_bounded_sample_and_records_the_bound(cli, sample_cubes, tmp_path):
    zarr = pytest.importorskip("zarr")
    from test_dask import write_ome_zarr

    _, cube = sample_cubes(3, 100, 90)
    write_ome_zarr(tmp_path / "in.zarr", cube, 32)
    status, _, err = cli("unmix", tmp_path / "in.zarr", "--out", tmp_path / "out.zarr", "--components", 3,
                         "--method", "nnls", "--search-pixels", 600, "--local-workers", 2, "--memory-limit", "1GiB")
    assert status == 0, err
    alone = tolvaran.unmix(cube, components=3, method="nnls", search_pixels=600, **ALONE)
    result = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert result["spectra"][:].tobytes() == alone.spectra.tobytes()
    assert result.attrs["tolvaran"]["search_pixels"] == 600
    # The bound is the cluster's: a stack in memory is searched whole.
    status, _, err = cli("unmix", tmp_path / "cube.tif", "--out", tmp_path / "out.tif", "--search-pixels", 600)
    assert status != 0 and "--search-pixels are for an OME-Zarr input" in err


@pytest.mark.parametrize("method, gaussian, spectral", [("lsq", 0.0, 1), ("nnls", 0.9, 3)])
def test_known_plus_free_spectra_solve_on_the_cluster_as_in_one_process(cluster, cubes, method, gaussian, spectral):
    # Six spectra (three known, three found beside them) are more than Tolvaran's methods take: they are solved
    # pixel by pixel, on the cluster as in one process.
    cube = mixed_cube(40, 46, 6, seed=11)
    known = tolvaran.find_spectra(cubes("sample", 3), components=3, **ALONE).spectra
    array = da.from_array(cube, chunks=(13, 17, 32))
    found = tdask.find_spectra(array, known=known, free=3, search_pixels=1000)
    assert found.components == 6
    want = tolvaran.solve(cube, found.spectra, method=method, gaussian=gaussian, spectral_filter=spectral,
                          offset=None, gain=1.0, max_grey=4096)
    got = tdask.solve(array, found.spectra, method=method, gaussian=gaussian, spectral_filter=spectral)
    assert got.compute().tobytes() == want.tobytes()
    for refused in ("realtime", "weighted"):
        with pytest.raises(ValueError, match="solve 2 to 4 spectra"):
            tdask.solve(array, found.spectra, method=refused)
