#!/usr/bin/python3
"""The component count alone (`components="auto"`) on the accuracy
benchmark's cubes, per family, raw (the package's `offset="auto"`) and with
the offset subtracted, for one or more seeds; and what the count adds to a
refined run over the same run with the count given, interleaved, medians.

Usage: count_bench.py [--seeds 20,21,22] [--per-family 10] [--spectra DIR] [--no-timing]
Run it with the package installed (scripts/bench/accuracy.sh installs it into
.venv). The cubes are run.py's (scenarios.all_scenarios), seed by seed.
"""

import argparse
import collections
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run  # noqa: E402
import scenarios  # noqa: E402

# The timed cubes: run.py's timing dyes and brightness, offset subtracted.
TIMED = [(128, 32, 1), (128, 128, 1), (128, 200, 1), (512, 32, 1), (512, 128, 2)]


def counts(seed, per_family, folder):
    """{family: {variant: [(true, counted), ...]}} over the seed's cubes."""
    found = collections.defaultdict(lambda: collections.defaultdict(list))
    for s in scenarios.all_scenarios(seed, per_family, False, None, scenarios.image_maps() is not None):
        scenarios.make(s, folder)
        for variant in run.VARIANTS:
            raw = variant == "raw"
            found[s.family][variant].append((s.k, run.count(s.cube if raw else s.offset_subtracted(), s.max_grey, raw)))
        s.cube = s.abundances = s.offset = None
    return found


def timing(folder, repeats=7):
    """(label, auto seconds, given seconds) per timed cube, medians of interleaved runs."""
    import tolvaran

    rows = []
    for size, channels, dyes in TIMED:
        s = scenarios.Scenario("timing", 1, 777 + dyes, dyes=list(run.TIMING_DYES[dyes]), photons=100.0,
                               channels=channels, size=size)
        scenarios.make(s, folder)
        cube = s.offset_subtracted()
        options = dict(max_grey=s.max_grey, threshold="auto", refine=True, **run.lean_options(tolvaran.find_spectra))
        k = tolvaran.find_spectra(cube, components="auto", **options).components
        auto, given = [], []
        for _ in range(repeats):
            start = time.perf_counter()
            tolvaran.find_spectra(cube, components="auto", **options)
            auto.append(time.perf_counter() - start)
            start = time.perf_counter()
            tolvaran.find_spectra(cube, components=k, **options)
            given.append(time.perf_counter() - start)
        label = f"{size}² × {channels}, {s.k} dyes (auto: {k})"
        rows.append((label, float(np.median(auto)), float(np.median(given))))
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", default="20,21,22")
    parser.add_argument("--per-family", type=int, default=10)
    parser.add_argument("--spectra")
    parser.add_argument("--no-timing", action="store_true")
    args = parser.parse_args(argv)
    folder = run.spectra_folder(args.spectra)
    if folder is None:
        sys.exit("no folder of measured emission curves (*_em.csv): give it with --spectra or TOLVARAN_SPECTRA_DIR")
    print("| seed | family | right, raw | low | high | right, offset subtracted | low | high |")
    print("|---|---|---|---|---|---|---|---|")
    for seed in (int(s) for s in args.seeds.split(",")):
        found = counts(seed, args.per_family, folder)
        total = collections.Counter()
        for family in scenarios.FAMILIES:
            if family not in found:
                continue
            cells = []
            for variant in run.VARIANTS:
                pairs = found[family][variant]
                right = sum(c == k for k, c in pairs)
                low = sum(c is not None and c < k for k, c in pairs)
                high = sum(c is not None and c > k for k, c in pairs)
                total[variant] += right
                total[variant + " n"] += len(pairs)
                cells += [f"{right}/{len(pairs)}", str(low), str(high)]
            print(f"| {seed} | {family} | " + " | ".join(cells) + " |")
        print(f"| {seed} | **all** | {total['raw']}/{total['raw n']} | | | "
              f"{total['offset subtracted']}/{total['offset subtracted n']} | | |", flush=True)
    if not args.no_timing:
        print("\n| cube | auto (ms) | count given (ms) | auto / given |\n|---|---|---|---|")
        for label, auto, given in timing(folder):
            print(f"| {label} | {1e3 * auto:.1f} | {1e3 * given:.1f} | {auto / given:.2f} |")


if __name__ == "__main__":
    main()
