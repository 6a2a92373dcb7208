#!/usr/bin/python3
"""Accuracy of blind spectra: cubes mixed from measured emission spectra with
photon and read noise, unmixed by Tolvaran, the tolvaran package and peer
methods; scored against the truth. Writes docs/accuracy.md and prints a summary.

Usage: run.py [--program BUILD/src/unmix/Tolvaran] [--spectra DIR] [--out docs/accuracy.md] [--seed 20]
       [--only TEXT] [--repeats 3] [--large 512]
The spectra folder defaults to $TOLVARAN_SPECTRA_DIR, else ../shared/data/spectra
beside the checkout. scripts/accuracy.sh runs it with the package installed.
"""

import argparse
import os
import platform
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import metrics  # noqa: E402
import peers  # noqa: E402
import scenarios  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
MAX_GREY = 4096
LARGE_EVERY = 7  # which scenarios are timed again at full size: 2 to 4 dyes, bright and dim, pure and impure
LARGE_REPEATS = 2


class Failed(Exception):
    pass


def program_run(program, scenario, folder, options):
    """One Tolvaran run with non-negative least squares; its own spectra and abundances."""
    h, w, c = scenario.cube.shape
    cube = folder / "cube.raw"
    if not cube.exists():
        scenario.cube.astype("<u2").tofile(cube)
    spectra, out = folder / "spectra.raw", folder / "abundances.raw"
    command = [program, f"-x{w}", f"-y{h}", f"-c{c}", f"-m{MAX_GREY}", "-u2", *options, "-s", spectra, cube, out]
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise Failed(done.stdout.strip().splitlines()[-1] if done.stdout.strip() else f"status {done.returncode}")
    found = np.fromfile(spectra, dtype="<f8").reshape(c, -1)
    if not np.all(found.any(axis=0)):
        raise Failed("spectra of zeros: " + done.stdout.strip().splitlines()[-1])
    abundances = np.fromfile(out, dtype="<u2").reshape(h * w, -1)
    return found, abundances, seconds


def program_count(program, scenario, folder, options):
    """Tolvaran's own component estimate (-n0): the spectra file's column count."""
    h, w, c = scenario.cube.shape
    cube = folder / "cube.raw"
    if not cube.exists():
        scenario.cube.astype("<u2").tofile(cube)
    spectra = folder / "count.raw"
    command = [program, f"-x{w}", f"-y{h}", f"-c{c}", f"-m{MAX_GREY}", "-n0", *options, "-s", spectra, cube,
               folder / "count-out.raw"]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        return None
    return spectra.stat().st_size // (8 * c)


def solved(cube, spectra):
    """Abundances by the package's non-negative solve, or the reason it refused the spectra."""
    import tolvaran

    try:
        return tolvaran.solve(cube, spectra, method="nnls", max_grey=MAX_GREY).reshape(-1, spectra.shape[1])
    except ValueError as error:
        return str(error)


def package_search(scenario):
    import tolvaran

    start = time.perf_counter()
    found = tolvaran.find_spectra(scenario.cube, components=scenario.k, max_grey=MAX_GREY)
    if found.status != 0 or not np.all(found.spectra.any(axis=0)):
        raise Failed(found.messages.strip().splitlines()[-1])
    abundances = solved(scenario.cube, found.spectra)
    return found.spectra, abundances, time.perf_counter() - start


def refined_search(scenario, threshold="auto", refine=True):
    import tolvaran

    start = time.perf_counter()
    found = tolvaran.find_spectra(scenario.cube, components=scenario.k, max_grey=MAX_GREY, threshold=threshold,
                                  refine=refine)
    if found.status != 0 or found.spectra.size == 0:
        raise Failed(found.messages.strip().splitlines()[-1] if found.messages.strip() else "no spectra")
    abundances = solved(scenario.cube, found.spectra)
    return found.spectra, abundances, time.perf_counter() - start


def refined_count(scenario):
    import tolvaran

    found = tolvaran.find_spectra(scenario.cube, components="auto", max_grey=MAX_GREY, threshold="auto", refine=True)
    return found.components if found.status == 0 else None


def nmf(scenario):
    from sklearn.decomposition import NMF

    pixels = scenario.cube.reshape(-1, scenario.cube.shape[2]).astype(np.float64)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # "maximum number of iterations reached"
        model = NMF(n_components=scenario.k, init="nndsvda", max_iter=1000, random_state=0)
        abundances = model.fit_transform(pixels)
    return model.components_.T, abundances, time.perf_counter() - start


def speed_row(label, refined, nmf_times):
    refined, nmf_times = np.asarray(refined, dtype=float), np.asarray(nmf_times, dtype=float)
    ratios = nmf_times / refined
    return [label, f"{np.nanmean(refined):.3f}", f"{np.nanmean(nmf_times):.3f}",
            f"{np.nanmean(nmf_times) / np.nanmean(refined):.1f} ×", f"{np.nanmin(ratios):.1f} ×"]


def picked(search):
    def method(scenario):
        pixels = scenario.cube.reshape(-1, scenario.cube.shape[2]).astype(np.float64)
        start = time.perf_counter()
        spectra = pixels[search(pixels, scenario.k)].T
        abundances = solved(scenario.cube, np.ascontiguousarray(spectra))
        return spectra, abundances, time.perf_counter() - start

    return method


def methods(program):
    return [
        ("Tolvaran", lambda s, d: program_run(program, s, d, [f"-n{s.k}"])),
        ("Tolvaran -t 0.02", lambda s, d: program_run(program, s, d, [f"-n{s.k}", "-t0.02"])),
        ("tolvaran.find_spectra", lambda s, d: package_search(s)),
        ("find_spectra threshold=auto", lambda s, d: refined_search(s, refine=False)),
        ("find_spectra refined", lambda s, d: refined_search(s)),
        ("NMF (scikit-learn)", lambda s, d: nmf(s)),
        ("VCA", lambda s, d: picked(peers.vca)(s)),
        ("N-FINDR", lambda s, d: picked(peers.nfindr)(s)),
    ]


def spectra_folder(given):
    folder = Path(given or os.environ.get("TOLVARAN_SPECTRA_DIR") or ROOT.parent / "shared" / "data" / "spectra")
    if not folder.is_dir():
        sys.exit(f"no emission spectra in {folder}: give the folder of *_em.csv files with --spectra "
                 "or TOLVARAN_SPECTRA_DIR")
    missing = sorted({d for _, dyes in scenarios.MIXES for d in dyes if not (folder / f"{d}_em.csv").is_file()})
    if missing:
        sys.exit(f"{folder} lacks " + ", ".join(f"{d}_em.csv" for d in missing))
    return folder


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

    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return (f"{model}, {cores} cores available; {platform.system()} {platform.release()}; Python "
            f"{platform.python_version()}, numpy {np.__version__}, scipy {scipy.__version__}, "
            f"scikit-learn {sklearn.__version__}")


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(v) for v in row) + " |" for row in rows]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default=str(ROOT / "build" / "src" / "unmix" / "Tolvaran"))
    parser.add_argument("--spectra")
    parser.add_argument("--out", default=str(ROOT / "docs" / "accuracy.md"))
    parser.add_argument("--seed", type=int, default=20)
    parser.add_argument("--only", help="run only the scenarios whose label holds this text (no report written)")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each method per cube; the least time counts")
    parser.add_argument("--large", type=int, default=512, help="height and width of the cubes timed at full size "
                        "(0: none)")
    parser.add_argument("--command", default="scripts/accuracy.sh", help=argparse.SUPPRESS)
    args = parser.parse_args()

    folder = spectra_folder(args.spectra)
    if not os.access(args.program, os.X_OK):
        sys.exit(f"no Tolvaran program at {args.program} (build it first)")
    try:
        import sklearn  # noqa: F401
        import tolvaran  # noqa: F401
    except ImportError as error:
        sys.exit(f"{error}: run scripts/accuracy.sh, which installs the package into .venv "
                 "(scikit-learn: apt-get install python3-sklearn)")

    began = time.perf_counter()
    cases = [s for s in scenarios.all_scenarios(args.seed) if not args.only or args.only in s.label]
    names = [name for name, _ in methods(args.program)]
    angle = {n: [] for n in names}  # per scenario: matched angles
    error = {n: [] for n in names}
    seconds = {n: [] for n in names}
    failures = {n: [] for n in names}
    counts = {"Tolvaran -n0": [], "Tolvaran -n0 -t 0.02": [], "find_spectra components=auto": []}
    for s in cases:
        scenarios.make(s, folder)
        truth = s.abundances.reshape(-1, s.k)
        with tempfile.TemporaryDirectory(prefix="accuracy-") as temp:
            for name, method in methods(args.program):
                try:
                    found, abundances, took = method(s, Path(temp))
                    for _ in range(args.repeats - 1):  # the same result again: only the time is kept
                        took = min(took, method(s, Path(temp))[2])
                    order, matched = metrics.match(found, s.spectra)
                    if isinstance(abundances, str):
                        failures[name].append(f"{s.label}: abundances: {abundances}")
                        wrong = 1.0
                    else:
                        wrong = metrics.abundance_error(abundances, truth, order)
                except Failed as reason:
                    failures[name].append(f"{s.label}: {reason}")
                    matched, wrong, took = np.full(s.k, 90.0), 1.0, float("nan")
                angle[name].append(matched)
                error[name].append(wrong)
                seconds[name].append(took)
            counts["Tolvaran -n0"].append(program_count(args.program, s, Path(temp), []))
            counts["Tolvaran -n0 -t 0.02"].append(program_count(args.program, s, Path(temp), ["-t0.02"]))
            counts["find_spectra components=auto"].append(refined_count(s))
        print(f"{s.label:40} " + "  ".join(f"{np.mean(angle[n][-1]):6.2f}" for n in names), flush=True)

    summary = []
    for n in names:
        means = [np.mean(a) for a in angle[n]]
        worst = int(np.argmax(means))
        summary.append([n, f"{np.mean(means):.2f}", f"{means[worst]:.2f} ({cases[worst].label})",
                        f"{np.mean(error[n]):.3f}", f"{np.nanmean(seconds[n]):.3f}", len(failures[n])])
    header = ["method", "mean angle (°)", "worst scenario (°)", "abundance error", "time (s)", "failed runs"]
    count_rows = []
    for n, estimates in counts.items():
        right = sum(e == s.k for e, s in zip(estimates, cases))
        low = sum(e is not None and e < s.k for e, s in zip(estimates, cases))
        high = sum(e is not None and e > s.k for e, s in zip(estimates, cases))
        count_rows.append([n, f"{right}/{len(cases)} ({100 * right / len(cases):.0f} %)", low, high])
    count_header = ["method", "right", "too low", "too high"]

    groups = [f"{level}, {kind}" for level in ("bright", "dim") for kind in ("pure patches", "impure")]

    def group_mean(name, group):
        chosen = [np.mean(a) for a, s in zip(angle[name], cases) if s.label.endswith(group)]
        return f"{np.mean(chosen):.2f}" if chosen else "–"

    speed_rows = [speed_row(f"{scenarios.SIZE} × {scenarios.SIZE}, {len(cases)} cubes",
                            seconds["find_spectra refined"], seconds["NMF (scikit-learn)"])]
    large = [] if args.only or args.large <= 0 else scenarios.all_scenarios(args.seed)[::LARGE_EVERY]
    if large:
        timed = {"refined": [], "nmf": []}
        for s in large:
            s.size = args.large
            scenarios.make(s, folder)
            timed["refined"].append(min(refined_search(s)[2] for _ in range(LARGE_REPEATS)))
            timed["nmf"].append(min(nmf(s)[2] for _ in range(LARGE_REPEATS)))
            print(f"{s.label:40} {args.large}²: refined {timed['refined'][-1]:.3f} s, NMF {timed['nmf'][-1]:.3f} s",
                  flush=True)
            s.cube = s.abundances = None
        speed_rows.append(speed_row(f"{args.large} × {args.large}, {len(large)} cubes", timed["refined"],
                                    timed["nmf"]))
    speed_header = ["cubes", "refined run (s)", "NMF (s)", "NMF / refined, mean times", "NMF / refined, least"]
    print()
    print(table(header, summary))
    print()
    print(table(speed_header, speed_rows))
    print()
    print(table(count_header, count_rows))
    if args.only:
        return

    lines = [
        "# Accuracy of the blind spectra",
        "",
        "Made by `" + args.command + "` (bench/accuracy/run.py); do not edit by hand.",
        "",
        f"Machine: {machine()}. The whole benchmark took {time.perf_counter() - began:.0f} s.",
        "",
        f"{len(cases)} scenarios, each a {scenarios.SIZE} × {scenarios.SIZE} cube of {scenarios.CHANNELS} channels "
        f"over {scenarios.FIRST_NM:.0f}–{scenarios.LAST_NM:.0f} nm (band means of the measured emission curves in "
        f"`{folder.name}/`), mixed with smooth abundance maps, a brightness that varies over the image and a dark "
        f"strip of noise only; Poisson shot noise plus Gaussian read noise (σ {scenarios.READ_NOISE:g}), stored as "
        f"16-bit. Bright: the strongest channel of the brightest pixel near {scenarios.PEAK['bright']:.0f}, dim: "
        f"near {scenarios.PEAK['dim']:.0f} (of {MAX_GREY}). Pure patches: a 12 × 12 patch of each component alone; "
        f"impure: no pixel holds more than {100 * scenarios.MAX_PURITY:.0f} % of one component. Seed {args.seed}.",
        "",
        "Angle: the spectral angle between a found and a true spectrum after the pairing with the smallest summed "
        "angle (Hungarian), averaged over the components. Abundance error: relative RMS over all pixels and "
        "components, each found map scaled by its least-squares factor first. Tolvaran's abundances are its own "
        "(`-u2`, 16-bit); NMF's are its own factor; the others' come from `tolvaran.solve(method=\"nnls\")` "
        "with their spectra. Time: the whole run of one cube, spectra and abundances (Tolvaran: the process, "
        "with its file reading and writing), the least of the runs. VCA and N-FINDR pick pixels from the brightest half, each scaled to a "
        "sum of 1. A run without spectra counts 90° and an abundance error of 1; spectra that the solve refuses "
        "count an abundance error of 1 (both listed at the end).",
        "",
        "## Summary",
        "",
        table(header, summary),
        "",
        "## Speed of the whole refined run",
        "",
        "The whole refined run: the spectra by `find_spectra(threshold=\"auto\", refine=True)`, then the abundances "
        "by `tolvaran.solve`, against scikit-learn's NMF (its `fit_transform`, spectra and abundances) on the same "
        f"cubes: every scenario above (each time the least of {args.repeats} runs), and "
        + (f"every {LARGE_EVERY}th scenario again at {args.large} × {args.large} pixels, the size of a camera frame "
           f"(the least of {LARGE_REPEATS} runs). "
           if large else "")
        + "Times per cube; the last column is the smallest ratio of any one cube.",
        "",
        table(speed_header, speed_rows),
        "",
        "## Mean angle by kind of cube (°)",
        "",
        table(["method", *groups], [[n, *(group_mean(n, g) for g in groups)] for n in names]),
        "",
        "## Component count (`-n0`, and the refined search's `components=\"auto\"` over 2 to 4)",
        "",
        table(count_header, count_rows),
        "",
        "## Angle per scenario (°)",
        "",
        table(["scenario", "dyes", *names],
              [[s.label, ", ".join(s.dyes), *(f"{np.mean(angle[n][i]):.2f}" for n in names)]
               for i, s in enumerate(cases)]),
        "",
        "## Abundance error per scenario",
        "",
        table(["scenario", *names], [[s.label, *(f"{error[n][i]:.3f}" for n in names)] for i, s in enumerate(cases)]),
        "",
        "## Count per scenario",
        "",
        table(["scenario", "true", *counts],
              [[s.label, s.k, *(counts[n][i] if counts[n][i] is not None else "failed" for n in counts)]
               for i, s in enumerate(cases)]),
        "",
    ]
    failed = [f"- {n}, {line}" for n in names for line in failures[n]]
    if failed:
        lines += ["## Failed runs", "", *failed, ""]
    Path(args.out).write_text("\n".join(lines))
    print(f"\nwrote {args.out}")


if __name__ == "__main__":
    main()
