#!/usr/bin/python3
"""Accuracy and speed of blind spectra on camera-like cubes: the tolvaran
package's refined and fixed searches against VCA, N-FINDR, a minimum-volume
simplex (SISAL's objective), NMF (Frobenius and Poisson) and a minimum-volume
NMF, per family of hard cases. Writes docs/accuracy.md and prints a summary.

Usage: run.py [--spectra DIR] [--out docs/accuracy.md] [--seed 20] [--per-family 10] [--records FILE]
       [--quick] [--threads N] [--no-timing] [--no-camera] [--family TEXT] [--stand-ins]
The spectra folder defaults to $TOLVARAN_SPECTRA_DIR, else shared/data/spectra
beside the checkout (or beside the main checkout of a worktree); curves it
lacks are replaced by smooth stand-ins (said in the report), and without the
folder only --quick and --stand-ins run. scripts/bench/accuracy.sh runs it with the package installed and a
tuned BLAS.
"""

import argparse
import inspect
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import metrics  # noqa: E402
import peers  # noqa: E402
import scenarios  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
# The fixed search finds 2 to 4 components; the refined search, the count
# and the package's solve take 2 to 8.
FIXED_LARGEST = 4
LARGEST = 8


class Failed(Exception):
    pass


def _tolvaran():
    import tolvaran

    return tolvaran


def offset_option():
    """{"offset": "auto"} once the package's searches take an offset, else {}:
    the raw camera cube is then given to them with its offset found by the package."""
    tolvaran = _tolvaran()
    return {"offset": "auto"} if "offset" in inspect.signature(tolvaran.find_spectra).parameters else {}


def lean_options(call):
    """The options that leave out the package's detector model and fit
    (offset, gain estimate, residual) where `call` has them: for the timed
    runs, whose cubes have their offset subtracted, as no peer models a detector."""
    have = inspect.signature(call).parameters
    lean = {"offset": None, "gain": 1.0, "residual": False}
    return {name: value for name, value in lean.items() if name in have}


def _abundances(cube, spectra, max_grey, lean=False):
    """The package's non-negative solve (2 to 8 spectra), the same for every
    method that gives spectra only; None where it cannot be used."""
    if not 2 <= spectra.shape[1] <= LARGEST:
        return None
    try:
        options = lean_options(_tolvaran().solve) if lean else {}
        return _tolvaran().solve(cube, np.ascontiguousarray(spectra), method="nnls", max_grey=max_grey, **options)
    except ValueError:
        return None


def ours(refine, threshold):
    """The package's search; its fit warning (None where the package has none)
    is the third thing returned. lean: without the detector model and the fit."""
    largest = LARGEST if refine else FIXED_LARGEST

    def method(cube, k, max_grey, raw, lean=False):
        if k > largest:
            raise Failed(f"the package's {'refined' if refine else 'fixed'} search takes 2 to {largest} "
                         f"components, not {k}")
        options = offset_option() if raw else {}
        if lean:
            options.update(lean_options(_tolvaran().find_spectra))
        found = _tolvaran().find_spectra(cube, components=k, max_grey=max_grey, threshold=threshold, refine=refine,
                                         **options)
        if found.status != 0 or found.spectra.size == 0 or not np.all(found.spectra.any(axis=0)):
            lines = found.messages.strip().splitlines()
            raise Failed(lines[-1] if lines else "no spectra")
        return found.spectra, _abundances(cube, found.spectra, max_grey, lean), getattr(found, "warning", None)

    return method


def picker(search):
    def method(cube, k, max_grey, raw, lean=False):
        pixels = cube.reshape(-1, cube.shape[2]).astype(np.float64)
        spectra = np.ascontiguousarray(pixels[search(pixels, k)].T)
        return spectra, _abundances(cube, spectra, max_grey, lean)

    return method


def spectra_only(search):
    def method(cube, k, max_grey, raw, lean=False):
        pixels = cube.reshape(-1, cube.shape[2]).astype(np.float64)
        spectra = search(pixels, k)
        return spectra, _abundances(cube, spectra, max_grey, lean)

    return method


def factorised(search):
    def method(cube, k, max_grey, raw, lean=False):
        pixels = cube.reshape(-1, cube.shape[2]).astype(np.float64)
        spectra, abundances = search(pixels, k)
        return spectra, abundances

    return method


OURS_REFINED = "refined (ours)"
METHODS = [
    (OURS_REFINED, ours(True, "auto")),
    ("fixed, threshold=auto (ours)", ours(False, "auto")),
    ("fixed, threshold 0.1 (ours)", ours(False, 0.1)),
    ("VCA", picker(peers.vca)),
    ("N-FINDR", picker(peers.nfindr)),
    ("min-volume simplex (SISAL obj.)", spectra_only(peers.sisal)),
    ("NMF Frobenius (scikit-learn)", factorised(peers.nmf_frobenius)),
    ("NMF Poisson/KL (scikit-learn)", factorised(peers.nmf_poisson)),
    ("min-volume NMF", spectra_only(peers.minvol_nmf)),
]
NAMES = [name for name, _ in METHODS]
PEERS = [n for n in NAMES if "(ours)" not in n]
VARIANTS = ("raw", "offset subtracted")


def count(cube, max_grey, raw):
    options = offset_option() if raw else {}
    if "residual" in inspect.signature(_tolvaran().find_spectra).parameters:
        options["residual"] = False
    found = _tolvaran().find_spectra(cube, components="auto", max_grey=max_grey, threshold="auto", refine=True,
                                     **options)
    return int(found.components) if found.status == 0 else None


def run_method(method, cube, scenario, raw, **options):
    """(angles, seconds, abundances, spectra, warning) of one run."""
    start = time.perf_counter()
    spectra, abundances, *warning = method(cube, scenario.k, scenario.max_grey, raw, **options)
    took = time.perf_counter() - start
    _, matched = metrics.match(spectra, scenario.spectra)
    return matched, took, abundances, spectra, (warning[0] if warning else None)


def accuracy_pass(cases, folder, names, log=print):
    """Angles, times, abundance errors and counts of every method on every
    case, on the raw and on the offset-subtracted cube."""
    records = []
    chosen = [(n, m) for n, m in METHODS if n in names]
    for s in cases:
        scenarios.make(s, folder)
        truth = s.abundances.reshape(-1, s.k)
        record = {"label": s.label, "family": s.family, "k": s.k, "dyes": s.dyes, "angles": {}, "seconds": {},
                  "abundance": {}, "failed": {}, "count": {}, "warning": {}}
        for variant in VARIANTS:
            raw = variant == "raw"
            cube = s.cube if raw else s.offset_subtracted()
            for name, method in chosen:
                key = f"{name}|{variant}"
                try:
                    matched, took, abundances, found, warning = run_method(method, cube, s, raw)
                    if name == OURS_REFINED:
                        record["warning"][variant] = warning
                    order, _ = metrics.match(found, s.spectra)
                    if abundances is not None:
                        record["abundance"][key] = metrics.abundance_error(
                            np.asarray(abundances).reshape(-1, found.shape[1]), truth, order)
                except Failed as reason:
                    matched, took = np.full(s.k, 90.0), float("nan")
                    record["failed"][key] = str(reason)
                record["angles"][key] = [float(a) for a in matched]
                record["seconds"][key] = took
            record["count"][variant] = count(cube, s.max_grey, raw)
        s.cube = s.abundances = s.offset = None
        records.append(record)
        log(f"{record['label'][:70]:70} "
            + " ".join(f"{np.mean(record['angles'][f'{n}|offset subtracted']):5.1f}" for n, _ in chosen))
    return records


# Cubes timed at one thread and at all cores: dyes well apart, 100 photons,
# the 12-bit camera, pure patches; the three shapes the speed goals name.
TIMING_SHAPES = [(128, 32), (512, 32), (128, 128)]
TIMING_DYES = [["dapi", "mcherry"], ["alexa405", "alexa488", "alexa594"], ["alexa405", "egfp", "cy3", "alexa647"]]
# Methods too slow to time on camera frames within the benchmark's budget.
SKIP_LARGE = {"NMF Poisson/KL (scikit-learn)", "min-volume NMF", "min-volume simplex (SISAL obj.)"}


def timing_cases(quick):
    shapes = [(32, 16)] if quick else TIMING_SHAPES
    result = []
    for size, channels in shapes:
        for i, dyes in enumerate(TIMING_DYES):
            result.append(scenarios.Scenario("timing", i + 1, 777 + i, dyes=list(dyes), photons=100.0,
                                             channels=channels, size=size))
    return result


def timing_child(args):
    """Times every method on the timing cubes at args.threads threads (run in
    a process of its own: the package reads its worker count once)."""
    cores = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cores[: args.threads])
    from threadpoolctl import threadpool_limits

    folder = args.spectra_dir
    result = []
    with threadpool_limits(limits=args.threads):
        for s in timing_cases(args.quick):
            scenarios.make(s, folder)
            cube = s.offset_subtracted()
            repeats = 2 if s.size >= 512 else 3
            times = {}
            for name, method in METHODS:
                if s.size >= 512 and name in SKIP_LARGE:
                    continue
                try:
                    times[name] = min(run_method(method, cube, s, False, lean=True)[1] for _ in range(repeats))
                except Failed:
                    times[name] = None
            refined = dict(METHODS)[OURS_REFINED]
            times[OURS_DEFAULTS] = min(run_method(refined, cube, s, False)[1] for _ in range(repeats))
            result.append({"shape": f"{s.size}² × {s.channels}", "k": s.k, "times": times})
            s.cube = None
    print(json.dumps(result))


def run_timing(args, threads):
    command = [sys.executable, __file__, "--timing-child", "--threads", str(threads), "--spectra-dir",
               str(args.spectra_dir or "")]
    if args.quick:
        command.append("--quick")
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def blas():
    from threadpoolctl import threadpool_info

    parts = []
    for pool in threadpool_info():
        text = f"{pool['internal_api']} {pool.get('version') or ''}".strip()
        if pool.get("architecture"):
            text += f" ({pool['architecture']} kernels)"
        parts.append(f"{text}: {Path(pool['filepath']).name}")
    return "; ".join(parts) if parts else "reference BLAS (threadpoolctl sees no tuned BLAS)"


def machine():
    model = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    import scipy
    import sklearn

    cores = len(os.sched_getaffinity(0))
    return (f"{model}, {cores} cores available; {platform.system()} {platform.release()}; Python "
            f"{platform.python_version()}, numpy {np.__version__}, scipy {scipy.__version__}, "
            f"scikit-learn {sklearn.__version__}")


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(v) for v in row) + " |" for row in rows]
    return "\n".join(lines)


def scenario_means(records, key):
    return np.array([np.mean(r["angles"][key]) for r in records if key in r["angles"]])


def stats(values):
    """Mean, median and worst as text."""
    if len(values) == 0:
        return ["–", "–", "–"]
    return [f"{np.mean(values):.2f}", f"{np.median(values):.2f}", f"{np.max(values):.2f}"]


def summarise(records, names):
    """Per method and variant: statistics over up to 4 and over 5 to 8 components."""
    rows = []
    for name in names:
        for variant in VARIANTS:
            key = f"{name}|{variant}"
            few = scenario_means([r for r in records if r["k"] <= 4], key)
            many = scenario_means([r for r in records if r["k"] > 4], key)
            failed = sum(key in r["failed"] for r in records)
            rows.append([name, variant, *stats(few), f"{np.mean(many):.2f}" if len(many) else "–", failed])
    return rows


def family_rows(records, names, variant):
    families = [f for f in scenarios.FAMILIES if any(r["family"] == f for r in records)]
    rows = []
    for family in families:
        chosen = [r for r in records if r["family"] == family]
        means = {n: scenario_means(chosen, f"{n}|{variant}") for n in names}
        best_peer = min((n for n in names if n in PEERS), key=lambda n: np.mean(means[n]), default=None)
        ours_mean = np.mean(means[OURS_REFINED]) if OURS_REFINED in means else float("nan")
        gap = ours_mean - np.mean(means[best_peer]) if best_peer else float("nan")
        cells = [f"{np.mean(means[n]):.2f} / {np.median(means[n]):.2f} / {np.max(means[n]):.2f}" for n in names]
        rows.append([f"{family} ({len(chosen)})", *cells, f"{best_peer} ({gap:+.2f})" if best_peer else "–"])
    return rows


def count_rows(records):
    rows = []
    families = [f for f in scenarios.FAMILIES if any(r["family"] == f for r in records)]
    for family in [*families, "all"]:
        chosen = [r for r in records if family in ("all", r["family"])]
        cells = []
        for variant in VARIANTS:
            right = sum(r["count"][variant] == r["k"] for r in chosen)
            low = sum(r["count"][variant] is not None and r["count"][variant] < r["k"] for r in chosen)
            high = sum(r["count"][variant] is not None and r["count"][variant] > r["k"] for r in chosen)
            cells += [f"{right}/{len(chosen)} ({100 * right / len(chosen):.0f} %)", low, high]
        rows.append([family, *cells])
    return rows


FAR_DEGREES, NEAR_DEGREES = 5.0, 2.0


def share(hits, runs):
    return f"{hits}/{runs} ({100 * hits / runs:.0f} %)" if runs else "–"


def warning_cells(angle_warned):
    """Flagged among runs more than 5 degrees off (hits), among runs within 2
    (false alarms) and among those between: (mean angle, warned) pairs."""
    far = [w for a, w in angle_warned if a > FAR_DEGREES]
    near = [w for a, w in angle_warned if a <= NEAR_DEGREES]
    between = [w for a, w in angle_warned if NEAR_DEGREES < a <= FAR_DEGREES]
    return [share(sum(far), len(far)), share(sum(near), len(near)), share(sum(between), len(between))]


def warning_rows(records):
    """The refined search's fit warning against its cube's mean angle, per family and variant."""
    rows = []
    families = [f for f in scenarios.FAMILIES if any(r["family"] == f for r in records)]
    for family in [*families, "all"]:
        chosen = [r for r in records if family in ("all", r["family"])]
        cells = []
        for variant in VARIANTS:
            key = f"{OURS_REFINED}|{variant}"
            pairs = [(float(np.mean(r["angles"][key])), r["warning"][variant] is not None) for r in chosen
                     if variant in r.get("warning", {}) and key not in r["failed"]]
            cells += warning_cells(pairs)
        rows.append([family, *cells])
    return rows


def warning_reasons(records):
    """How many warnings name each reason: the misfit, two close spectra, a
    weakest component barely clear of the noise, spectra the noise leaves
    uncertain with a dim weakest component, negative unconstrained abundances."""
    texts = [w for r in records for w in r.get("warning", {}).values() if w]
    return {"misfit": sum("misses" in w for w in texts), "close": sum("apart" in w for w in texts),
            "weak": sum("stands only" in w for w in texts),
            "uncertain": sum("uncertain" in w for w in texts), "negative": sum("below zero" in w for w in texts),
            "warned": len(texts)}


CAMERA_BENCH = Path(__file__).resolve().parent / "camera_bench.py"


def start_camera(folder, quick, held_out, out):
    """camera_bench.py in a process of its own, on the curves this run uses
    (the Gaussian stand-ins where there are none)."""
    command = [sys.executable, str(CAMERA_BENCH), "--json", str(out)]
    command += ["--quick"] if quick else []
    command += ["--held-out"] if held_out else []
    # A path that is no folder makes it take its stand-ins, as this run does.
    env = {**os.environ, "TOLVARAN_SPECTRA_DIR": str(folder) if folder else os.devnull}
    return subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def finish_camera(process, out):
    _, errors = process.communicate()
    if process.returncode != 0:
        raise RuntimeError(f"camera_bench.py failed:\n{errors}")
    return json.loads(Path(out).read_text())


def warning_by_kind(report):
    """Hits and false alarms of camera_bench.py's warning runs, known-spectra solves and refined searches apart."""
    detail = report["warning"]["runs_detail"]
    return {kind: warning_cells([(a, w) for a, w, k, _ in detail if k == kind]) for kind in ("solve", "refined")}


def camera_lines(calibration, held_out, seeds):
    """The section "Camera data" from camera_bench.py's reports on its first
    `seeds` seeds and on as many held-out ones (held_out may be None)."""
    runs = [(f"seeds 0–{seeds - 1} (the warning's calibration)", calibration)]
    if held_out is not None:
        runs.append((f"held-out seeds 100–{100 + seeds - 1}", held_out))
    source = "real emission curves" if calibration["spectra"] == "real" else "Gaussian stand-in bands"
    lines = [
        "## Camera data",
        "",
        "From bench/accuracy/camera_bench.py (run by this benchmark; tolvaran "
        f"{calibration['tolvaran']}, {source}): 96 × 96 pixels, 32 channels over 410–700 nm, smooth blobs of "
        "abundance with nearly pure places, a gain of 2 counts per photon, read noise of 3 counts, a 100-count "
        "offset (or a dark frame: 100 plus a fixed pattern of σ 6 counts), 12 bits. Its cubes are easier than "
        "the ones above (pure places, fixed dye panels, 32 channels) and its warning's limits were set on its "
        "first seeds: the figures above are the independent check.",
        "",
        "### Offset and dark frame",
        "",
        "Three dyes (DAPI, EGFP, mCherry), 400 photons. The refined search (`components=3, threshold=\"auto\", "
        "refine=True`) and the known-spectra solve (`tolvaran.solve` with the true spectra) on the same cube "
        "with `offset=\"auto\"`, with the dark frame given as `offset=`, on the cube with the offset subtracted "
        "before, and with the offset ignored (`offset=None`). Background error: the mean absolute abundance in "
        "pixels without dye, in % of the brightest true abundance.",
        "",
    ]
    for label, report in runs:
        rows = []
        subtracted = report["offset"]["offset subtracted"]["refined_mean_angle"]
        for name, figures in report["offset"].items():
            angle = figures["refined_mean_angle"]
            rows.append([name, f"{angle:.2f}", f"{angle - subtracted:+.2f}",
                         f"{figures['known_solve_background_error_pct_of_peak']:.2f}"])
        lines += [f"{label}:", "", table(["cube", "refined, mean angle (°)", "− offset subtracted (°)",
                                          "known solve, background error (% of peak)"], rows), ""]
    lines += [
        "### 5 to 8 dyes",
        "",
        "Fixed panels of 5 to 8 dyes peaking at least about 15 nm apart, 600 photons (bright) and 60 (dim), the "
        "100-count offset. The refined search with the true count on the raw cube (`offset=\"auto\"`), and "
        "`components=\"auto\"` for the count; VCA (numpy) and scikit-learn's NMF (nndsvda, 400 iterations) with "
        "the true count on the cube with the offset subtracted. Mean angle (°) over the seeds.",
        "",
    ]
    for label, report in runs:
        rows = [[name, f"{v['refined']:.2f}", f"{v['vca']:.2f}", f"{v['nmf']:.2f}", v["auto_count_right"]]
                for name, v in report["many_dyes"].items()]
        lines += [f"{label}:", "", table(["dyes, brightness", "refined (ours)", "VCA", "NMF", "count right"], rows),
                  ""]
    lines += [
        "### Three known dyes plus one free component",
        "",
        "EGFP, Cy3 and Alexa 633 known, an autofluorescence (riboflavin or NADH by seed) everywhere and stronger "
        "in places, 300 photons, the offset found by `offset=\"auto\"`. Each known dye's summed abundance, where "
        "it is at least a fifth of its peak, against the truth: `find_spectra(known=the three, free=1)` then "
        "`solve`, the three known alone, and all four true spectra known, by the default non-negative solve "
        "and by least squares (\"lsq\"): with all four true spectra the non-negative solve's own bias (each "
        "pixel's noise clipped at zero in the dyes it lacks, taken up by the others) is what is left. The "
        "summed abundances are least squares' (\"with free, lsq\"); the non-negative solve stays the "
        "default for images. Mean error / worst absolute error over the seeds (%).",
        "",
    ]
    for label, report in runs:
        rows = [[name, *(f"{m:+.2f} / {w:.2f}" for m, w in zip(v["per_dye_error_pct_mean"],
                                                               v["per_dye_worst_abs_pct"]))]
                for name, v in report["known_plus_free"].items()]
        lines += [f"{label}:", "", table(["spectra", "EGFP", "Cy3", "Alexa 633"], rows), ""]
    lines += [
        "### The fit warning on its own runs",
        "",
        "2 to 6 dyes at 60 and 600 photons: known-spectra solves with the true spectra turned by 0 to 10°, and the "
        "refined search; each run's mean angle against `result.warning`.",
        "",
    ]
    rows = []
    for label, report in runs:
        by_kind = warning_by_kind(report)
        rows.append([label, "all", report["warning"]["runs"], *warning_cells(
            [(a, w) for a, w, _, _ in report["warning"]["runs_detail"]])])
        rows += [[label, kind, sum(k == kind for _, _, k, _ in report["warning"]["runs_detail"]), *cells]
                 for kind, cells in by_kind.items()]
    lines += [table(["seeds", "runs", "number", "flagged, > 5° off (hits)", "flagged, ≤ 2° (false alarms)",
                     "flagged, 2–5°"], rows), ""]
    return lines


OURS_DEFAULTS = "refined, package defaults (ours)"


def timing_rows(one, many):
    rows = []
    shapes = list(dict.fromkeys(t["shape"] for t in one))
    for shape in shapes:
        for name in [OURS_REFINED, OURS_DEFAULTS, *NAMES[1:]]:
            cells = []
            for result in (one, many):
                times = [t["times"].get(name) for t in result if t["shape"] == shape]
                refined = [t["times"].get(OURS_REFINED) for t in result if t["shape"] == shape]
                if any(v is None for v in times) or not times:
                    cells += ["–", "–"]
                    continue
                ratios = [v / r for v, r in zip(times, refined)]
                cells += [f"{np.median(times):.3f}", f"{np.median(ratios):.1f} ×"]
            rows.append([shape, name, *cells])
    return rows


def spectra_folder(given):
    """The folder of measured curves: given, $TOLVARAN_SPECTRA_DIR, or
    shared/data/spectra beside this checkout or beside the main checkout of a
    worktree; None when there is none."""
    if given or os.environ.get("TOLVARAN_SPECTRA_DIR"):
        folder = Path(given or os.environ["TOLVARAN_SPECTRA_DIR"])
        return folder if folder.is_dir() else None
    places = [ROOT.parent]
    try:
        common = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--path-format=absolute", "--git-common-dir"],
                                capture_output=True, text=True, check=True).stdout.strip()
        places.append(Path(common).parent.parent)
    except (OSError, subprocess.CalledProcessError):
        pass
    for place in places:
        folder = place / "shared" / "data" / "spectra"
        if folder.is_dir():
            return folder
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spectra")
    parser.add_argument("--out", default=str(ROOT / "docs" / "accuracy.md"))
    parser.add_argument("--seed", type=int, default=20)
    parser.add_argument("--per-family", type=int, default=10)
    parser.add_argument("--records", help="also write every cube's figures to this JSON file")
    parser.add_argument("--family", help="only the families whose name holds this text (no report written)")
    parser.add_argument("--quick", action="store_true", help="one small cube per family (the benchmark's test)")
    parser.add_argument("--threads", type=int, default=0, help="threads of the all-cores timing (0: all cores, at "
                        "most the package's 8 workers)")
    parser.add_argument("--no-timing", action="store_true")
    parser.add_argument("--no-camera", action="store_true", help="leave out camera_bench.py's section")
    parser.add_argument("--methods", help="method names to run, separated by semicolons (names hold commas; "
                        "default all)")
    parser.add_argument("--stand-ins", action="store_true", help="run with stand-in curves when no folder of "
                        "measured ones is found (--quick does)")
    parser.add_argument("--command", default="scripts/bench/accuracy.sh", help=argparse.SUPPRESS)
    parser.add_argument("--timing-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--spectra-dir", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.timing_child:
        args.spectra_dir = args.spectra_dir or None
        return timing_child(args)

    folder = spectra_folder(args.spectra)
    if folder is None and not (args.quick or args.stand_ins):
        sys.exit("no folder of measured emission curves (*_em.csv): give it with --spectra or TOLVARAN_SPECTRA_DIR, "
                 "or run on stand-ins with --stand-ins")
    args.spectra_dir = folder
    have_images = scenarios.image_maps() is not None
    per_family = 1 if args.quick else args.per_family
    families = [f for f in scenarios.FAMILIES if not args.family or args.family in f]
    cases = scenarios.all_scenarios(args.seed, per_family, args.quick, families, have_images)
    names = [n.strip() for n in args.methods.split(";")] if args.methods else NAMES
    unknown = [n for n in names if n not in NAMES]
    if unknown:
        sys.exit(f"unknown methods {unknown}; the methods are {NAMES}")
    camera = {}
    if not (args.no_camera or args.family):
        # Beside the accuracy pass, done before the timed runs start.
        scratch = Path(tempfile.mkdtemp(prefix="camera_bench"))
        parts = [False] if args.quick else [False, True]
        camera = {held: (start_camera(folder, args.quick, held, scratch / f"{held}.json"), scratch / f"{held}.json")
                  for held in parts}
    began = time.perf_counter()
    records = accuracy_pass(cases, folder, names)
    accuracy_seconds = time.perf_counter() - began
    if args.records:
        Path(args.records).write_text(json.dumps(records))
    camera = {held: finish_camera(process, out) for held, (process, out) in camera.items()}

    cores = min(len(os.sched_getaffinity(0)), 8)
    threads = args.threads or cores
    one = many = None
    if not args.no_timing:
        one, many = run_timing(args, 1), run_timing(args, threads)

    summary_header = ["method", "cube", "mean (°)", "median (°)", "worst (°)", "mean, 5–8 comp. (°)", "failed runs"]
    summary = summarise(records, names)
    print()
    print(table(summary_header, summary))
    if args.family:
        return records

    real = scenarios.real_curves(folder) if folder else []
    source = (f"the measured curves in `{folder.name}/` ({len(real)} of them: {', '.join(real)}), "
              "lipofuscin a broad stand-in" if real else
              "smooth stand-ins (no folder of measured curves was found: figures are not comparable)")
    family_header = ["family (cubes)", *names, "best peer (ours − it)"]
    count_header = ["family", "right, raw", "low", "high", "right, offset subtracted", "low", "high"]
    lines = [
        "# Accuracy of the blind spectra",
        "",
        f"Made by `{args.command}` (bench/accuracy/run.py, seed {args.seed}, {per_family} cubes per family); "
        "do not edit by hand.",
        "",
        f"Machine: {machine()}. BLAS: {blas()}. The accuracy part took {accuracy_seconds:.0f} s at {cores} cores. "
        "The machine may have been shared with other work: times are medians of cubes, each the least of its "
        "repeats, and ratios to the refined run on the same cube.",
        "",
        "## Cubes",
        "",
        f"{len(records)} cubes of {scenarios.SIZE} × {scenarios.SIZE} pixels over "
        f"{scenarios.FIRST_NM:.0f}–{scenarios.LAST_NM:.0f} nm, spectra from {source}. Every cube goes "
        "through a camera: photons (Poisson) times a gain plus an offset with a fixed pattern and Gaussian read "
        "noise, clipped to 12 or 16 bits ("
        + "; ".join(f"{name}: offset {c['offset']:g}, gain {c['gain']:g} grey values per photon, read noise "
                    f"{c['read_noise']:g} photons, pattern σ {c['pattern']:g}" for name, c in scenarios.CAMERAS.items())
        + "). Drawn per cube: 20 to 300 photons (log-uniform) in the strongest channel of the brightest pixel, "
        "16 to 200 channels, the camera, and pure 12 × 12 patches of each component or no pixel purer than 50 "
        "to 90 %. A dark strip holds offset and noise only. Families: **apart** (dyes well apart), **near "
        "peaks** (e.g. Alexa 532 / Cy3 / tdTomato / mCherry), **same peak** (fluorescein and Alexa 488, Cy5 "
        "and Alexa 647), **autofluorescence** (1 to 3 dyes plus NADH, riboflavin as flavin or a lipofuscin-like "
        "curve, counted as a component), **no pure pixel** (purity 50 to 90 %), **variability** (each pixel's "
        "spectra shifted by a smooth field of 0.5 to 2.5 nm σ and widened by up to 3 %), **dim, 16 channels** "
        "(20 to 60 photons, near and same-peak sets), **real image** (abundances from scikit-image's "
        "immunohistochemistry section, retina photograph and cell image, shifted by 0.5 nm σ; no fluorescence "
        "image ships offline in Debian: scikit-image fetches its `cells3d` and `human_mitosis` from the network, "
        "ImageJ's samples too), **5 to 8 dyes**. "
        + ("" if have_images else "scikit-image is not installed here: the real-image family was left out. "),
        "",
        "Every method gets the raw camera cube (**raw**) and, in a second run, the cube less the camera's offset "
        "of each pixel as a user measures it from averaged dark frames, clipped at 0 (**offset subtracted**)"
        + (", the package's searches on the raw cube with `offset=\"auto\"`. " if offset_option() else
           "; the package has no offset option yet (the benchmark passes `offset=\"auto\"` to the raw runs as "
           "soon as `find_spectra` takes it). ")
        + "Ours: `tolvaran.find_spectra(components=K, threshold=\"auto\", refine=True)` (refined) and the fixed "
        "search with `threshold=\"auto\"` and with `Tolvaran`'s default 0.1, which finds 2 to 4 components only "
        "(its runs on 5 to 8 count as failed, 90°); the refined search takes 2 to 8. Peers "
        "(bench/accuracy/peers.py): VCA and N-FINDR (pixels of the brightest "
        "half, scaled to a sum of 1), a minimum-volume simplex with SISAL's objective (-log det plus a hinge, "
        "tau 1, by projected gradient rather than SISAL's ADMM), scikit-learn's NMF with the Frobenius loss "
        "(coordinate descent, 500 iterations) and the Poisson loss (Kullback-Leibler, multiplicative, 300), and a "
        "minimum-volume NMF (log-det term, 5 % of the fit, abundances on the simplex, 150 rounds). Angle: the "
        "spectral angle after the pairing with the smallest summed angle, averaged over a cube's components; "
        "a family's mean, median and worst are over its cubes.",
        "",
        "## Summary",
        "",
        table(summary_header, summary),
        "",
    ]
    for variant in VARIANTS:
        lines += [f"## Angle by family, {variant} cube (mean / median / worst, °)", "",
                  table(family_header, family_rows(records, names, variant)), ""]
    lines += [
        "## Component count (`components=\"auto\"`, refined search, 2 to 8)",
        "",
        "No peer estimates a count.",
        "",
        table(count_header, count_rows(records)),
        "",
    ]
    reasons = warning_reasons(records)
    lines += [
        "## The fit warning on these cubes",
        "",
        "`result.warning` of every refined run above (the package's default fit: every pixel solved "
        "non-negative for the spectra found, the residual against the noise of the detector model, and for "
        "blind spectra the evidence the data hold for them: the spectra's standard error from the noise, "
        "sigma² (AᵀA)⁻¹ with each value's own noise, as an angle, weighed with the weakest component's signal to "
        "noise, and negative unconstrained abundances) against the run's mean angle: a run more than 5° off should be flagged, one "
        "within 2° should not. The limits for blind spectra were set on seed 20 of this benchmark and "
        "camera_bench.py's seeds 0–7 together, the misfit's "
        "and the closeness's on camera_bench.py's cubes (section \"Camera data\"): on any other seed "
        f"(`--seed 21`) this table is a held-out check. Of the {reasons['warned']} warnings, {reasons['weak']} "
        f"name a weakest component too close to the noise, {reasons['uncertain']} spectra the noise leaves "
        f"uncertain with a dim weakest component, {reasons['negative']} negative unconstrained "
        f"abundances, {reasons['misfit']} the misfit beyond the noise and {reasons['close']} two found spectra "
        "closer than 4° (a warning may name several).",
        "",
        table(["family", "raw: flagged, > 5° off (hits)", "≤ 2° (false alarms)", "2–5°",
               "offset subtracted: flagged, > 5° off (hits)", "≤ 2° (false alarms)", "2–5°"],
              warning_rows(records)),
        "",
    ]
    if camera:
        lines += camera_lines(camera[False], camera.get(True), 3 if args.quick else 8)
    if one is not None:
        lines += [
            "## Time of a whole run",
            "",
            "Spectra and abundances (the package's `solve` for the methods that give spectra only, NMF's own "
            "factor) on the offset-subtracted "
            "cube, every method and its solve without the package's detector model and fit (`offset=None, "
            "gain=1, residual=False`: no peer models the detector or gives a fit); \"refined, package defaults\": "
            "the refined run and its solve as a user calls them (`offset` and `gain` \"auto\", the fit), 2, 3 "
            "and 4 dyes well apart, 100 photons: the median over the "
            "three cubes of each shape of the least of 3 runs (2 at 512²), and the median ratio of a method's time "
            f"to the refined run's on the same cube. One thread: the process bound to one core, BLAS limited to "
            f"one thread (threadpoolctl); all cores: {threads} threads for the package and the BLAS alike. "
            "Poisson NMF, the minimum-volume simplex and the minimum-volume NMF are not timed at 512² (minutes).",
            "",
            table(["cube", "method", "1 thread (s)", "÷ refined", f"{threads} threads (s)", "÷ refined"],
                  timing_rows(one, many)),
            "",
        ]
    lines += [
        "## Angle per cube, offset subtracted (°)",
        "",
        table(["cube", "components", *names],
              [[r["label"], ", ".join(r["dyes"]), *(f"{np.mean(r['angles'][f'{n}|offset subtracted']):.2f}"
                                                    for n in names)] for r in records]),
        "",
        "## Angle per cube, raw (°)",
        "",
        table(["cube", *names], [[r["label"], *(f"{np.mean(r['angles'][f'{n}|raw']):.2f}" for n in names)]
                                 for r in records]),
        "",
        "## Count and warning per cube",
        "",
        "Warning: whether the refined run with the true count was flagged (– where it failed).",
        "",
        table(["cube", "true", *(f"count, {v}" for v in VARIANTS), *(f"warning, {v}" for v in VARIANTS)],
              [[r["label"], r["k"], *(r["count"][v] for v in VARIANTS),
                *(("yes" if r["warning"][v] else "no") if v in r.get("warning", {}) else "–" for v in VARIANTS)]
               for r in records]),
        "",
    ]
    failed = [f"- {r['label']}: {key.replace('|', ', ')}: {reason}" for r in records
              for key, reason in r["failed"].items() if "components, not" not in reason]
    many_failed = sum("components, not" in reason for r in records for reason in r["failed"].values())
    lines += ["## Failed runs", "", f"{many_failed} runs of the package's fixed search on 5 to 8 components (it "
              "finds 2 to 4).", "", *failed, ""]
    Path(args.out).write_text("\n".join(lines))
    print(f"\nwrote {args.out}")
    return records


if __name__ == "__main__":
    main()
