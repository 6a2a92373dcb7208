"""python3 -m tolvaran: stacks in, OME-TIFF results and provenance out."""

import hashlib
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import tifffile

import tolvaran
from tolvaran import io as stackio
from tolvaran import references

WAVELENGTHS = 410.0 + 9.0 * np.arange(32)


def _ome_stack(path, planes, axes="CYX", wavelengths=WAVELENGTHS):
    """Writes cubes (..., H, W, C) as an OME-TIFF with the channels last but two."""
    data = np.moveaxis(planes, -1, -3)
    channel = {} if wavelengths is None else {"EmissionWavelength": [float(w) for w in wavelengths]}
    tifffile.imwrite(path, data, ome=True, photometric="minisblack", metadata={"axes": axes, "Channel": channel})
    return path


def test_unmix_round_trip_with_wavelengths(tmp_path, sample_cubes, cli):
    _, cube = sample_cubes(3, 128, 128)
    stack = _ome_stack(tmp_path / "lambda.ome.tif", cube)
    out = tmp_path / "result.ome.tif"

    status, stdout, stderr = cli("unmix", stack, "--components", 3, "--method", "nnls", "--out", out)

    assert (status, stderr) == (0, "")
    assert str(out) in stdout
    found = tolvaran.find_spectra(cube, components=3)
    result = stackio.read_result(out)
    np.testing.assert_array_equal(result.spectra, found.spectra)
    np.testing.assert_array_equal(result.wavelengths, WAVELENGTHS)
    peaks = WAVELENGTHS[np.argmax(found.spectra, axis=0)]
    assert result.names == [f"{p:g} nm" for p in peaks]
    assert result.peaks == list(peaks)
    assert result.axes == "CYX" and result.abundances.dtype == np.float32
    expected = tolvaran.solve(cube, found.spectra, method="nnls").astype(np.float32)
    np.testing.assert_array_equal(result.abundances, expected.transpose(2, 0, 1))

    provenance = json.loads(stackio.provenance_path(out).read_text())
    assert provenance["input"]["sha256"] == hashlib.sha256(stack.read_bytes()).hexdigest()
    assert provenance["tolvaran"] == tolvaran.__version__
    assert provenance["build"] == tolvaran.__build__
    assert provenance["parameters"]["components"] == 3 and provenance["parameters"]["method_number"] == 2
    assert provenance["spectra"] == found.spectra.tolist()
    assert provenance["wavelengths"] == WAVELENGTHS.tolist()
    assert provenance["messages"] == found.messages
    assert provenance["seconds"] >= 0


def test_series_found_once_and_solved_plane_by_plane(tmp_path, sample_cubes, cli):
    _, cube = sample_cubes(2, 64, 64)
    # T x Z = 2 x 3 planes of different brightness; plane (1, 1) is the brightest.
    scales = np.array([[0.5, 0.6, 0.4], [0.7, 1.0, 0.45]])
    planes = np.stack([np.stack([(cube * s).astype(np.uint16) for s in row]) for row in scales])
    stack = tmp_path / "series.tif"
    # Big-endian, as ImageJ writes its files.
    tifffile.imwrite(stack, np.moveaxis(planes, -1, -3), imagej=True, byteorder=">", metadata={"axes": "TZCYX"})
    out = tmp_path / "series.ome.tif"

    status, _, stderr = cli("unmix", stack, "--components", 2, "--out", out)

    assert (status, stderr) == (0, "")
    result = stackio.read_result(out)
    assert result.axes == "TZCYX" and result.abundances.shape == (2, 3, 2, 64, 64)
    spectra = tolvaran.find_spectra(planes[1, 1], components=2).spectra
    np.testing.assert_array_equal(result.spectra, spectra)
    for t in range(2):
        for z in range(3):
            expected = tolvaran.solve(planes[t, z], spectra).astype(np.float32).transpose(2, 0, 1)
            np.testing.assert_array_equal(result.abundances[t, z], expected, err_msg=f"t={t} z={z}")

    # A named plane, and a search on each plane.
    status, _, _ = cli("unmix", stack, "--plane", "0,2", "--out", out, "--quiet")
    assert status == 0
    np.testing.assert_array_equal(stackio.read_result(out).spectra,
                                  tolvaran.find_spectra(planes[0, 2], components=2).spectra)
    status, _, _ = cli("unmix", stack, "--per-plane", "--out", out, "--quiet")
    assert status == 0
    record = stackio.read_result(out).record
    for index, (t, z) in enumerate((t, z) for t in range(2) for z in range(3)):
        np.testing.assert_array_equal(record["spectra"][index],
                                      tolvaran.find_spectra(planes[t, z], components=2).spectra)

    # On a dim plane the search finds one spectrum twice: no plane is solved with those.
    planes[1, 2] = (cube * 0.3).astype(np.uint16)
    assert np.linalg.matrix_rank(tolvaran.find_spectra(planes[1, 2], components=2).spectra) == 1
    tifffile.imwrite(stack, np.moveaxis(planes, -1, -3), imagej=True, metadata={"axes": "TZCYX"})
    status, _, stderr = cli("unmix", stack, "--per-plane", "--out", tmp_path / "dim.ome.tif")
    assert status == 1
    assert stderr == ("tolvaran: error: the search found spectra that are not independent (plane t=1 z=2);"
                      " try fewer --components\n")


def test_solve_with_real_reference_spectra(tmp_path, spectra_dir, cli):
    # A stack mixed from three real emission spectra with known abundances.
    names = ["dapi", "egfp", "mcherry"]
    files = [spectra_dir / f"{name}_em.csv" for name in names]
    spectra = references.spectra_for([references.read_reference(f) for f in files], WAVELENGTHS, 32)
    y, x = np.indices((40, 48))
    truth = np.stack([40 + 30 * (x % 7), 300 * (y < 20), 10 * y], axis=-1).astype(np.float64)
    cube = np.rint(truth @ spectra.T).astype(np.uint16)
    stack = _ome_stack(tmp_path / "mixed.ome.tif", cube)
    out = tmp_path / "solved.ome.tif"

    status, _, stderr = cli("solve", stack, "--spectra", *files, "--out", out)

    assert (status, stderr) == (0, "")
    result = stackio.read_result(out)
    assert [n.split()[0] for n in result.names] == [f"{name}_em" for name in names]
    np.testing.assert_allclose(result.spectra, spectra)
    # Rounding the cube to integers is the only error.
    np.testing.assert_allclose(result.abundances.transpose(1, 2, 0), truth, atol=2.0)


def test_solve_without_wavelengths(tmp_path, cli):
    stack = _ome_stack(tmp_path / "plain.ome.tif", np.ones((8, 8, 32), np.uint16), wavelengths=None)
    reference = tmp_path / "dye.csv"
    reference.write_text("\n".join(f"{500 + i},{1 + (i % 5)}" for i in range(20)))
    other = tmp_path / "other.csv"
    other.write_text("\n".join(f"{530 + i},{1 + (i % 3)}" for i in range(20)))
    status, stdout, stderr = cli("solve", stack, "--spectra", reference, other, "--out", tmp_path / "o.ome.tif")
    assert status == 1 and stdout == ""
    assert stderr == ("tolvaran: error: dye: the stack carries no wavelengths and has 32 channels, the reference"
                      " 20 rows; give the stack's wavelengths (--wavelengths) or one row per channel\n")
    # Given on the command line, they make the solve possible.
    status, _, stderr = cli("solve", stack, "--spectra", reference, other, "--wavelengths", "400:10",
                            "--out", tmp_path / "o.ome.tif")
    assert (status, stderr) == (0, "")
    result = stackio.read_result(tmp_path / "o.ome.tif")
    assert result.names == ["dye 510 nm", "other 540 nm"]
    np.testing.assert_array_equal(result.wavelengths, 400 + 10 * np.arange(32))


@pytest.mark.parametrize("arguments,words", [
    (["unmix", "{missing}", "--out", "{out}"], "missing.tif: No such file or directory"),
    (["unmix", "{stack}", "--out", "{nofolder}"], "out.ome.tif: no folder"),
    (["unmix", "{float}", "--out", "{out}"], "float32 values include NaN"),
    (["unmix", "{stack}", "--components", "9", "--out", "{out}"], "2 to 8"),
    (["unmix", "{stack}", "--plane", "3", "--out", "{out}"], "planes 0 to 0"),
    (["unmix", "{stack}", "--per-plane", "--components", "0", "--out", "{out}"], "--per-plane needs"),
    (["unmix", "{stack}", "--max-grey", "0", "--out", "{out}"], "maximal grey value must be positive"),
    (["unmix", "{stack}", "--raw", "12x", "--out", "{out}"], "WIDTHxHEIGHTxCHANNELS"),
    (["unmix", "{stack}", "--wavelengths", "400,410", "--out", "{out}"], "2 wavelengths for 32 channels"),
    (["solve", "{stack}", "--spectra", "{csv}", "--out", "{out}"], "2 to 8 reference spectra"),
    (["unmix", "{dark}", "--out", "{out}"], "the search found no spectra"),
    (["unmix", "{stack}", "--out", "{stack}"], "is the input itself"),
    (["unmix", "{stack}", "--components", "1", "--out", "{out}"], "--components 1: the search finds 2 to 8"),
    (["unmix", "{stack}", "--wavelengths", "0.41:0.01", "--out", "{out}"], "0.41 to 0.72 nm is no light"),
    (["unmix", "{stack}", "--out", "{tmp}/r.png"], "give a name ending in .ome.tif"),
    (["unmix", "{stack}", "--gaussian", "nan", "--out", "{out}"], "--gaussian nan: give a finite number"),
    (["unmix", "{stack}", "--threshold", "nan", "--refine", "--out", "{out}"], "--threshold nan: give a finite"),
    (["unmix", "{corrupt}", "--out", "{out}"], "cannot read the file as TIFF"),
    (["unmix", "{lzw}", "--out", "{out}"], "needs the Python package imagecodecs, which Debian 12 does not package"),
    (["solve", "{stack}", "--spectra", "{csv}", "{huge}", "--out", "{out}"], "huge: no emission within"),
], ids=["missing", "no output folder", "float stack", "nine components", "no such plane", "per-plane estimate",
        "grey 0", "raw size", "wavelength count", "one reference", "dark stack", "output over the input",
        "one component", "wavelengths in micrometres", "png", "gaussian nan", "threshold nan", "four bytes",
        "lzw", "reference near 1e308"])
def test_user_errors_are_one_line(tmp_path, cli, arguments, words):
    paths = {
        "missing": tmp_path / "missing.tif",
        "nofolder": tmp_path / "no" / "out.ome.tif",
        "out": tmp_path / "out.ome.tif",
        "stack": _ome_stack(tmp_path / "s.ome.tif", np.full((16, 16, 32), 9, np.uint16)),
        "float": tmp_path / "f.tif",
        "dark": _ome_stack(tmp_path / "d.ome.tif", np.zeros((16, 16, 32), np.uint16)),
        "csv": tmp_path / "r.csv",
        "tmp": tmp_path,
        "corrupt": tmp_path / "c.tif",
        "lzw": tmp_path / "lzw.tif",
        "huge": tmp_path / "huge.csv",
    }
    paths["corrupt"].write_bytes(b"II*\x00")
    tifffile.imwrite(paths["lzw"], np.ones((32, 4, 4), np.uint16), photometric="minisblack")
    _set_compression(paths["lzw"], 5)
    # Finite values near the largest double, outside the stack's range: the reason, no numpy warning.
    paths["huge"].write_text("300,1.7e308\n310,1.6e308\n")
    tifffile.imwrite(paths["float"], np.full((32, 4, 4), np.nan, np.float32), photometric="minisblack")
    paths["csv"].write_text("500,1\n510,2\n")
    status, _, stderr = cli(*(a.format(**paths) for a in arguments))
    assert status == 1
    assert stderr.startswith("tolvaran: error: ") and stderr.count("\n") == 1, stderr
    assert words in stderr
    assert not paths["out"].exists() and not (tmp_path / "r.png").exists()


def _set_compression(path, value):
    data = bytearray(path.read_bytes())
    with tifffile.TiffFile(path) as tif:
        places = [page.tags["Compression"].valueoffset for page in tif.pages]
    for at in places:
        data[at : at + 2] = value.to_bytes(2, "little")
    path.write_bytes(bytes(data))


def _files(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file() and not p.is_symlink()}


@pytest.fixture()
def earlier(tmp_path, sample_cubes, cli):
    """A folder with a stack, two references and an earlier result of ours (with its provenance)."""
    _, cube = sample_cubes(2, 32, 32)
    _ome_stack(tmp_path / "s.ome.tif", cube)
    (tmp_path / "green.csv").write_text("\n".join(f"{400 + 5 * i},{np.exp(-((i - 20) / 6) ** 2)}" for i in range(70)))
    (tmp_path / "red.csv").write_text("\n".join(f"{400 + 5 * i},{np.exp(-((i - 40) / 6) ** 2)}" for i in range(70)))
    status, _, stderr = cli("unmix", tmp_path / "s.ome.tif", "--out", tmp_path / "r.ome.tif", "--quiet")
    assert status == 0, stderr
    return tmp_path


def _dark(folder):
    # A dark stack: its search fails with words of its own, so a refusal shows it came first.
    return _ome_stack(folder / "dark.ome.tif", np.zeros((8, 8, 32), np.uint16))


@pytest.mark.parametrize("out, words", [
    ("red.csv", "give a name ending in .ome.tif"),
    ("ref.tif", "--out {tmp}/ref.tif is a reference spectrum itself"),
    ("link.ome.tif", "is a symbolic link"),
    ("/dev/null", "give a name ending in .ome.tif"),
    ("fifo.ome.tif", "is not a regular file"),
    ("folder.ome.tif", "is not a regular file"),
    ("theirs.ome.tif", "exists and is not a tolvaran result"),
    ("own.ome.tif", "{tmp}/own.provenance.json exists and is not a tolvaran provenance record"),
    ("stack.provenance.ome.tif", "its provenance record {tmp}/stack.provenance.provenance.json is the input"),
    ("mine.ome.tif", "{tmp}/mine.residual.tif exists and is not a tolvaran residual image"),
], ids=["a reference's name", "a reference named .tif", "a link", "/dev/null", "a named pipe", "a folder", "someone's TIFF",
        "someone's JSON beside", "the input as provenance", "someone's TIFF as the residual"])
def test_outputs_that_are_not_our_own_are_refused_before_the_search(earlier, cli, out, words):
    tmp = earlier
    (tmp / "ref.tif").write_text((tmp / "red.csv").read_text())  # a reference of an odd name
    (tmp / "link.ome.tif").symlink_to(tmp / "r.ome.tif")
    (tmp / "folder.ome.tif").mkdir()
    os.mkfifo(tmp / "fifo.ome.tif")
    tifffile.imwrite(tmp / "theirs.ome.tif", np.ones((4, 4), np.uint16))
    (tmp / "own.provenance.json").write_text('{"theirs": true}')
    tifffile.imwrite(tmp / "mine.residual.tif", np.ones((4, 4), np.float32))
    _ome_stack(tmp / "stack.provenance.provenance.json", np.zeros((8, 8, 32), np.uint16))
    stack = tmp / "stack.provenance.provenance.json" if out.startswith("stack.") else _dark(tmp)
    before = _files(tmp)
    target = out if out.startswith("/") else tmp / out
    status, stdout, stderr = cli("solve", stack, "--spectra", tmp / "green.csv", tmp / "ref.tif", "--out", target)
    assert status == 1 and stdout == ""
    assert stderr.startswith("tolvaran: error: ") and stderr.count("\n") == 1, stderr
    assert words.format(tmp=tmp) in stderr
    assert _files(tmp) == before
    assert not Path("/dev/null.provenance.json").exists()


def _run_killed(arguments, where, module="tolvaran.io"):
    """The command with `where` (a function of `module`) ending the process by SIGKILL when called."""
    code = (f"import os, signal, sys, {module} as s, tolvaran.cli as c\n"
            f"real = s.{where}\n"
            "def killed(*a, **k):\n"
            "    real(*a, **k) if 'replace' not in " + repr(where) + " else a[1](open(os.devnull, 'wb'))\n"
            "    os.kill(os.getpid(), signal.SIGKILL)\n"
            f"s.{where} = killed\n"
            "sys.exit(c.main(sys.argv[1:]))\n")
    return subprocess.run([sys.executable, "-c", code, *map(str, arguments)], capture_output=True, text=True)


def test_a_failed_or_killed_run_keeps_the_earlier_result_byte_for_byte(earlier, cli):
    tmp = earlier
    before = _files(tmp)
    result, provenance = (tmp / "r.ome.tif"), (tmp / "r.provenance.json")
    arguments = ["unmix", tmp / "s.ome.tif", "--out", result, "--components", 2, "--method", "lsq"]
    # A full disk (a file-size limit makes every write past 4 KiB fail).
    limited = subprocess.run(
        [sys.executable, "-c", "import resource, signal, sys, tolvaran.cli as c;"
         "signal.signal(signal.SIGXFSZ, signal.SIG_IGN);"
         "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096)); sys.exit(c.main(sys.argv[1:]))",
         *map(str, arguments)], capture_output=True, text=True)
    assert limited.returncode == 1 and limited.stderr == (
        f"tolvaran: error: {result}: File too large; any earlier file of that name is unchanged\n")
    assert _files(tmp) == before
    # Options no run can mean (NaN once replaced the image and left the provenance cut short).
    for bad in (["--gaussian", "nan"], ["--refine", "--threshold", "nan"]):
        status, _, stderr = cli(*arguments, *bad)
        assert status == 1 and "give a finite number" in stderr and stderr.count("\n") == 1
        assert _files(tmp) == before
    # Killed while the result is being written: its temporary stays beside, hidden; nothing else changes.
    killed = _run_killed(arguments, "replace_atomically", "tolvaran.io.results")
    assert killed.returncode == -signal.SIGKILL
    assert {n: b for n, b in _files(tmp).items() if not n.startswith(".")} == before
    # Killed between the result and its provenance: the new result, whose hash the old provenance does not hold.
    for leftover in tmp.glob(".r.*.tmp"):
        leftover.unlink()
    killed = _run_killed(arguments, "write_result")
    assert killed.returncode == -signal.SIGKILL
    assert provenance.read_bytes() == before["r.provenance.json"]
    assert json.loads(provenance.read_text())["output"]["sha256"] != hashlib.sha256(result.read_bytes()).hexdigest()
    assert stackio.read_result(result).record["command"] == "unmix"
    # Every file whole and readable after a later good run.
    status, _, stderr = cli(*arguments, "--quiet")
    assert (status, stderr) == (0, "")
    assert json.loads(provenance.read_text())["output"]["sha256"] == hashlib.sha256(result.read_bytes()).hexdigest()


def test_reference_names_of_any_bytes_give_a_readable_result(earlier, cli):
    tmp = earlier
    odd = [os.fsdecode(b"caf\xe9 \"quoted\" <&amp;>.csv"), "bell\x07tab\t.csv"]
    for name, source in zip(odd, ("green.csv", "red.csv")):
        (tmp / name).write_text((tmp / source).read_text())
    out = tmp / "odd.ome.tif"
    # Quiet: the file names reach standard output as the file system's bytes.
    status, _, stderr = cli("solve", tmp / "s.ome.tif", "--spectra", *[tmp / n for n in odd], "--out", out,
                            "--quiet")
    assert (status, stderr) == (0, "")
    names = stackio.read_result(out).names
    assert names[0].startswith('caf\ufffd "quoted" <&amp;> ') and names[1].startswith("bell\ufffdtab ")
    provenance = json.loads(stackio.provenance_path(out).read_text())
    assert [os.path.basename(r["path"]) for r in provenance["references"]] == odd


def _export(path, decimal_comma=False):
    """A spectra export of several dyes' excitation and emission columns, some cells empty."""
    rows = ["wavelength;EGFP ex;EGFP em;mCherry ex" if decimal_comma else "wavelength,EGFP ex,EGFP em,mCherry ex"]
    for i in range(70):
        w = 400 + 5 * i
        em = np.exp(-((i - 22) / 6) ** 2)
        cells = [f"{w}", f"{np.exp(-((i - 12) / 6) ** 2):.6f}", f"{em:.6f}" if i < 66 else "", "0.5"]
        if decimal_comma:
            cells = [c.replace(".", ",") for c in cells]
        rows.append((";" if decimal_comma else ",").join(cells))
    path.write_text("\n".join(rows) + "\n")
    return path


def _check_small_thing(name, tmp, status, stderr, out):
    provenance = json.loads(stackio.provenance_path(out).read_text()) if out.exists() else None
    if name == "method svd":
        assert provenance["parameters"]["method"] == "svd" and provenance["parameters"]["method_number"] == 1
    elif name == "wavelengths against the file's":
        assert "replaces the file's own wavelengths (410 to 689 nm)" in stderr
        assert provenance["wavelengths"][0] == 400 and "replaces the file's own" in provenance["notes"][0]
    elif name == "float32 stack":
        assert "float32 values, rounded to whole grey levels" in stderr
        assert stackio.read_result(out).abundances.any()
    elif name in ("decimal commas", "spectra export"):
        assert "took the emission column 'EGFP em' of 4 columns" in stderr
        assert provenance["references"][0]["column"] == "EGFP em"
    elif name == "near-identical references":
        assert "the references green and green2 are nearly the same" in stderr and "cosine 0.99" in stderr
    elif name == "references hashed":
        assert [r["sha256"] for r in provenance["references"]] == [
            hashlib.sha256((tmp / n).read_bytes()).hexdigest() for n in ("green.csv", "red.csv")]
    elif name == "a folder of stacks":
        # The dark stack fails with its reason; the others are made all the same.
        results = sorted(p.name for p in (tmp / "results").iterdir())
        assert results == ["a.ome.tif", "a.provenance.json", "a.residual.tif", "b.ome.tif", "b.provenance.json",
                           "b.residual.tif"]
        assert stackio.read_result(tmp / "results" / "b.ome.tif").abundances.shape == (2, 32, 32)
        assert stderr.startswith("tolvaran: error: the search found no spectra") and stderr.count("\n") == 1


SMALL_THINGS = {
    "method svd": ["unmix", "{tmp}/s.ome.tif", "--method", "svd", "--out", "{out}"],
    "wavelengths against the file's": ["unmix", "{tmp}/s.ome.tif", "--wavelengths", "400:9", "--out", "{out}"],
    "float32 stack": ["unmix", "{tmp}/f.tif", "--out", "{out}"],
    "decimal commas": ["solve", "{tmp}/s.ome.tif", "--spectra", "{tmp}/comma.csv", "{tmp}/red.csv", "--out", "{out}"],
    "spectra export": ["solve", "{tmp}/s.ome.tif", "--spectra", "{tmp}/export.csv", "{tmp}/red.csv", "--out", "{out}"],
    "near-identical references": ["solve", "{tmp}/s.ome.tif", "--spectra", "{tmp}/green.csv", "{tmp}/green2.csv",
                                  "--out", "{out}"],
    "references hashed": ["solve", "{tmp}/s.ome.tif", "--spectra", "{tmp}/green.csv", "{tmp}/red.csv", "--out",
                          "{out}"],
    "a folder of stacks": ["unmix", "{tmp}/stacks", "--out", "{tmp}/results"],
}


@pytest.mark.parametrize("name", SMALL_THINGS)
def test_small_things_of_the_stack_command(earlier, sample_cubes, cli, name):
    tmp = earlier
    _, cube = sample_cubes(2, 32, 32)
    floats = np.moveaxis(cube, -1, 0).astype(np.float32) - 2.5  # background subtracted
    tifffile.imwrite(tmp / "f.tif", floats, photometric="minisblack")
    _export(tmp / "export.csv")
    _export(tmp / "comma.csv", decimal_comma=True)
    (tmp / "green2.csv").write_text("\n".join(f"{400 + 5 * i},{np.exp(-((i - 20.3) / 6) ** 2)}" for i in range(70)))
    (tmp / "stacks").mkdir()
    _ome_stack(tmp / "stacks" / "a.ome.tif", cube)
    tifffile.imwrite(tmp / "stacks" / "b.tif", np.moveaxis(cube, -1, 0), photometric="minisblack")
    (tmp / "stacks" / "notes.txt").write_text("not a stack")
    _ome_stack(tmp / "stacks" / "c-dark.ome.tif", np.zeros((8, 8, 32), np.uint16))
    out = tmp / "small.ome.tif"
    arguments = [a.format(tmp=tmp, out=out) for a in SMALL_THINGS[name]]
    status, stdout, stderr = cli(*arguments, *(["--quiet"] if name == "a folder of stacks" else []))
    assert status == (1 if name == "a folder of stacks" else 0), stderr
    assert "Traceback" not in stderr and "Warning" not in stderr
    _check_small_thing(name, tmp, status, stderr, out)
