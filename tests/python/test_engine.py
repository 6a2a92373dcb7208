"""tolvaran.unmix, find_spectra and solve: Tolvaran's bits, known answers, bad input."""

import multiprocessing
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tolvaran

# The sample cases of scripts/test/same_outputs.sh, as (name, Tolvaran options,
# keyword arguments); {k} is the sample's component count.
CASES = (
    [(f"n{{k}}-u{m}", ["-n{k}", f"-u{m}"], dict(components="{k}", method=m)) for m in (0, 1, 2, 3, 6)]
    + [(f"n0-u{m}", ["-n0", f"-u{m}"], dict(components=0, method=m)) for m in (0, 1, 2, 3, 6)]
    + [(f"n{{k}}-u{m}-g1", ["-n{k}", f"-u{m}", "-g1"], dict(components="{k}", method=m, gaussian=1.0)) for m in (2, 3)]
    + [(f"n{{k}}-u{m}-f3", ["-n{k}", f"-u{m}", "-f3"], dict(components="{k}", method=m, spectral_filter=3))
       for m in (2, 3)]
    # Tolvaran's default method solves nothing; the package's (nnls) does, so it is named here.
    + [("n{k}-u6-g1", ["-n{k}", "-g1"], dict(components="{k}", method=6, gaussian=1.0)),
       ("n{k}-u6-f3", ["-n{k}", "-f3"], dict(components="{k}", method=6, spectral_filter=3))]
)


@pytest.mark.parametrize("k", [2, 3, 4])
@pytest.mark.parametrize("name,options,keywords", CASES, ids=[c[0].replace("{k}", "k") for c in CASES])
def test_unmix_gives_tolvarans_files_and_output(tolvaran_program, sample_cubes, tmp_path, k, name, options, keywords):
    folder, cube = sample_cubes(k)
    options = [o.format(k=k) for o in options]
    keywords = {key: int(v.format(k=k)) if isinstance(v, str) else v for key, v in keywords.items()}
    run = subprocess.run([tolvaran_program, *options, "-s", "run.spectra", str(folder / "cube.raw"), "run.out"],
                         cwd=tmp_path, capture_output=True)
    result = tolvaran.unmix(cube, **keywords)

    assert result.messages.encode() == run.stdout
    assert result.status == (-1 if run.returncode else 0)
    assert result.abundances.tobytes() == (tmp_path / "run.out").read_bytes()
    assert result.spectra.tobytes() == (tmp_path / "run.spectra").read_bytes()
    assert result.spectra.shape == (32, result.components)
    assert result.abundances.shape == (512, 512, result.components)
    if keywords.get("method", 6) in (2, 6):  # the methods that cannot fail on these cubes
        found = tolvaran.find_spectra(cube, **{key: v for key, v in keywords.items() if key != "method"})
        assert found.abundances is None
        assert found.components == result.components
        np.testing.assert_array_equal(found.spectra, result.spectra)


def test_method_names_are_the_numbers(sample_cubes):
    _, cube = sample_cubes(2, 64, 64)
    for name, number in tolvaran.METHODS.items():
        by_name = tolvaran.unmix(cube, components=2, method=name)
        by_number = tolvaran.unmix(cube, components=2, method=number)
        np.testing.assert_array_equal(by_name.abundances, by_number.abundances, err_msg=name)
    assert tolvaran.unmix(cube, method="NNLS").abundances.any()


def test_a_strided_cube_gives_what_its_copy_gives(sample_cubes):
    _, cube = sample_cubes(3, 64, 64)
    wide = np.zeros((64, 128, 32), np.uint16)
    wide[:, ::2] = cube
    strided = wide[:, ::2]
    assert not strided.flags.c_contiguous
    np.testing.assert_array_equal(
        tolvaran.unmix(strided, components=3, method=2).abundances, tolvaran.unmix(cube, components=3, method=2).abundances)


def _mixed_cube(spectra, abundances):
    """A cube that is exactly abundances x spectra (integers all the way)."""
    values = np.einsum("hwk,ck->hwc", abundances, spectra)
    assert values.max() < 65536
    return np.ascontiguousarray(values.astype(np.uint16))


@pytest.mark.parametrize("method", ["lsq", "nnls", "weighted"])
def test_solve_recovers_known_abundances(method):
    rng = np.random.default_rng(7)
    channels, k = 12, 3
    spectra = np.zeros((channels, k))
    spectra[:, 0] = [9, 7, 6, 3, 1, 0, 0, 0, 0, 0, 0, 0]
    spectra[:, 1] = [0, 0, 2, 4, 6, 9, 6, 2, 1, 0, 0, 0]
    spectra[:, 2] = [0, 0, 0, 0, 0, 1, 3, 6, 9, 8, 5, 2]
    truth = rng.integers(0, 200, size=(7, 5, k)).astype(np.float64)
    truth[0, 0] = 0  # a dark pixel
    cube = _mixed_cube(spectra, truth)

    found = tolvaran.solve(cube, spectra, method=method)

    assert found.dtype == np.float64 and found.shape == (7, 5, k)
    np.testing.assert_allclose(found, truth, atol=1e-3)
    # Swapping the spectra swaps the abundances: they are used as given.
    swapped = tolvaran.solve(cube, spectra[:, ::-1], method=method)
    np.testing.assert_allclose(swapped, truth[..., ::-1], atol=1e-3)


@pytest.mark.parametrize("gain", ["auto", 2.5, "mystery", 0, -1.0, True, float("nan")])
def test_solve_checks_the_gain_without_a_fit_and_solves_the_same(gain):
    """A solve without a fit estimates no gain but refuses the gains a fit would refuse, in its words."""
    spectra = np.zeros((12, 2))
    spectra[:6, 0] = [9, 7, 6, 3, 1, 1]
    spectra[6:, 1] = [1, 2, 6, 9, 6, 2]
    truth = np.random.default_rng(3).integers(0, 300, size=(40, 30, 2)).astype(np.float64)
    cube = _mixed_cube(spectra, truth) + np.uint16(30)  # a pedestal for the offset estimate
    try:
        with_fit = tolvaran.solve(cube, spectra, gain=gain, full=True)
    except ValueError as error:
        with pytest.raises(ValueError) as refused:
            tolvaran.solve(cube, spectra, gain=gain)
        assert str(refused.value) == str(error)
        return
    np.testing.assert_array_equal(tolvaran.solve(cube, spectra, gain=gain), with_fit.abundances)


def test_solve_takes_a_result_and_matches_the_runs_method(sample_cubes):
    _, cube = sample_cubes(3, 128, 128)
    found = tolvaran.find_spectra(cube, components=3)
    abundances = tolvaran.solve(cube, found, method="nnls")
    run = tolvaran.unmix(cube, components=3, method="nnls")
    # The run's 16-bit abundances are the float ones converted.
    assert np.abs(np.clip(abundances, 0, 65535) - run.abundances).max() <= 1


def test_runs_from_threads_give_the_serial_results(sample_cubes):
    _, cube = sample_cubes(4, 128, 128)
    serial = tolvaran.unmix(cube, components=4, method=2)
    results = [None] * 4

    def work(i):
        results[i] = tolvaran.unmix(cube, components=4, method=2)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result in results:
        assert result.messages == serial.messages
        np.testing.assert_array_equal(result.abundances, serial.abundances)
        np.testing.assert_array_equal(result.spectra, serial.spectra)


GOOD = np.ones((6, 5, 8), np.uint16)
SPECTRA = np.eye(8)[:, :2] + 0.1  # two spectra for GOOD's 8 channels

BAD_CALLS = [
    ("float cube", lambda: tolvaran.unmix(GOOD.astype(np.float32)), ValueError, "uint16"),
    ("signed cube", lambda: tolvaran.unmix(GOOD.astype(np.int16)), ValueError, "uint16"),
    ("byte-swapped cube", lambda: tolvaran.unmix(GOOD.astype(">u2")), ValueError, "uint16"),
    ("plane", lambda: tolvaran.unmix(GOOD[0]), ValueError, "three dimensions"),
    ("stack", lambda: tolvaran.unmix(GOOD[None]), ValueError, "three dimensions"),
    ("list", lambda: tolvaran.unmix(GOOD.tolist()), TypeError, "numpy array"),
    ("no lines", lambda: tolvaran.unmix(np.zeros((0, 5, 8), np.uint16)), ValueError, "height 0"),
    ("no channels", lambda: tolvaran.find_spectra(np.zeros((6, 5, 0), np.uint16)), ValueError, "channels 0"),
    ("unknown method", lambda: tolvaran.unmix(GOOD, method="svd"), ValueError, '"nnls"'),
    ("float components", lambda: tolvaran.unmix(GOOD, components=2.5), TypeError, "integer"),
    ("huge grey", lambda: tolvaran.unmix(GOOD, max_grey=2**40), ValueError, "out of range"),
    ("NaN in spectra", lambda: tolvaran.solve(GOOD, np.where(SPECTRA > 1, np.nan, SPECTRA)), ValueError, "finite"),
    ("infinite spectra", lambda: tolvaran.solve(GOOD, SPECTRA * np.inf), ValueError, "finite"),
    ("zero spectrum", lambda: tolvaran.solve(GOOD, np.c_[SPECTRA[:, 0], np.zeros(8)]), ValueError, "spectrum 2"),
    ("equal spectra", lambda: tolvaran.solve(GOOD, np.c_[SPECTRA[:, 0], 2 * SPECTRA[:, 0]]), ValueError,
     "linearly dependent"),
    ("one spectrum", lambda: tolvaran.solve(GOOD, SPECTRA[:, :1]), ValueError, "2 to 8"),
    ("nine spectra", lambda: tolvaran.solve(GOOD, np.ones((8, 9))), ValueError, "2 to 8"),
    ("five spectra, weighted", lambda: tolvaran.solve(GOOD, np.eye(8)[:, :5] + 0.1, method="weighted"), ValueError,
     "2 to 4 spectra"),
    # Two dyes in the cube: five cannot be found, and unmix says so instead of returning zeros.
    ("unmix, five from two dyes", lambda: tolvaran.unmix(GOOD, components=5), ValueError, "no 5 distinct spectra"),
    ("unmix, nine", lambda: tolvaran.unmix(GOOD, components=9), ValueError, "2 to 8"),
    ("spectra for other channels", lambda: tolvaran.solve(GOOD, np.ones((7, 2))), ValueError, "channels"),
    ("flat spectra", lambda: tolvaran.solve(GOOD, np.ones(8)), ValueError, "two dimensions"),
    ("complex spectra", lambda: tolvaran.solve(GOOD, SPECTRA + 1j), ValueError, "real"),
    ("text spectra", lambda: tolvaran.solve(GOOD, [["a", "b"]] * 8), ValueError, "real"),
    ("empty cube, solve", lambda: tolvaran.solve(np.zeros((0, 0, 8), np.uint16), SPECTRA), ValueError, "positive"),
    ("more spectra than channels", lambda: tolvaran.solve(GOOD[:, :, :3], np.eye(3, 4) + np.eye(3, 4, 1)),
     ValueError, "4 spectra cannot be told apart in 3 channels"),
    # Options are keywords: tolvaran.unmix(cube, 3, 2) would read as much as -n3 -u2 but mean less.
    ("positional options", lambda: tolvaran.unmix(GOOD, 3, 2), TypeError, "1 positional argument"),
    ("positional solve options", lambda: tolvaran.solve(GOOD, SPECTRA, "nnls"), TypeError, "2 positional"),
    ("refined, grey 0", lambda: tolvaran.find_spectra(GOOD, refine=True, max_grey=0), ValueError,
     "grey value must be positive, not 0"),
    ("auto threshold, grey below 0", lambda: tolvaran.find_spectra(GOOD, threshold="auto", max_grey=-1), ValueError,
     "grey value must be positive, not -1"),
]


@pytest.mark.parametrize("call,error,words", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_bad_input_raises_and_says_why(call, error, words):
    with pytest.raises(error, match=words.replace("(", r"\(")):
        call()


@pytest.mark.parametrize("options,keywords", [
    (["-n2", "-u2", "-m0"], dict(components=2, method=2, max_grey=0)),
    (["-n2", "-u2"], dict(components=2, method=2)),  # 3 channels hold no two bands
    (["-n4", "-u6"], dict(components=4)),
], ids=["grey 0", "too few channels", "too few channels, 4"])
def test_a_refusal_has_tolvarans_words(tolvaran_program, tmp_path, options, keywords):
    cube = np.full((16, 16, 3), 100, np.uint16)
    cube.tofile(tmp_path / "small.raw")
    run = subprocess.run([tolvaran_program, "-x16", "-y16", "-c3", *options, "small.raw", "out.raw"],
                         cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 255 and run.stdout
    with pytest.raises(ValueError) as refused:
        tolvaran.unmix(cube, **keywords)
    assert str(refused.value) == run.stdout.strip()


# A call of ten seconds or more (a Gaussian filter wider than the cube,
# channel after channel on one thread), Ctrl-C half a second in, then a
# small run.
INTERRUPTED_CALL = """
import sys, numpy as np, tolvaran
cube = np.random.default_rng(1).integers(0, 4000, (1024, 1024, 40), dtype=np.uint16)
small = np.ascontiguousarray(cube[:40, :40])
want = tolvaran.unmix(small, components=3, method=2)
print("ready", flush=True)
try:
    result = tolvaran.unmix(cube, components=2, method=2, gaussian=5000.0)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    if sys.argv[1] == "uncaught":
        raise
again = tolvaran.unmix(small, components=3, method=2)
same = again.messages == want.messages and again.abundances.tobytes() == want.abundances.tobytes()
print("the same run again" if same else "a different run", flush=True)
"""


@pytest.mark.parametrize("caught", [True, False], ids=["caught", "uncaught"])
def test_ctrl_c_ends_a_long_call_at_once_and_leaves_the_engine_whole(caught):
    process = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CALL, "caught" if caught else "uncaught"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "ready\n"
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        # The call alone takes ten seconds or more; the interrupt ends it at
        # its next pass or channel, a fraction of a second.
        out, err = process.communicate(timeout=5)
    finally:
        process.kill()
    if caught:
        assert (process.returncode, out) == (0, "interrupted\nthe same run again\n"), err
    else:
        assert process.returncode == -signal.SIGINT and out == "interrupted\n", err
        assert err.rstrip().endswith("KeyboardInterrupt")


def test_a_fork_while_another_thread_runs_leaves_children_that_run(sample_cubes):
    _, cube = sample_cubes(4, 96, 96)
    small = np.ascontiguousarray(cube[:48, :48])
    want = tolvaran.unmix(small, components=4, method=2)
    stop = threading.Event()

    def busy():
        # Inside a run (and its parallel passes) nearly all the time.
        while not stop.is_set():
            tolvaran.unmix(cube, components=4, method=3, gaussian=2.0)

    def child():
        got = tolvaran.unmix(small, components=4, method=2)
        os._exit(0 if got.abundances.tobytes() == want.abundances.tobytes() else 3)

    thread = threading.Thread(target=busy)
    thread.start()
    forked = multiprocessing.get_context("fork")
    children = []
    try:
        for _ in range(6):
            time.sleep(0.05)
            children.append(forked.Process(target=child))
            children[-1].start()
        for process in children:
            process.join(timeout=30)
    finally:
        stop.set()
        thread.join()
        for process in children:
            if process.exitcode is None:
                process.kill()
    assert [process.exitcode for process in children] == [0] * len(children)
