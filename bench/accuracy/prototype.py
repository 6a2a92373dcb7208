#!/usr/bin/python3
"""Prototype, in numpy, of a refined search that holds on dim and same-peak
cubes: the package's refined spectra polished by a weighted minimum-volume
NMF started from them. Not the package: a measurement of what building it
would bring. Prints mean angles per family, offset-subtracted cubes, against
the refined search and the best peer.

Usage: prototype.py [--per-family 10] [--seed 20] [--family TEXT]
"""

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import metrics  # noqa: E402
import peers  # noqa: E402
import run  # noqa: E402
import scenarios  # noqa: E402


def polished(cube, k, max_grey, strength=0.05, weighted=True):
    import tolvaran

    found = tolvaran.find_spectra(cube, components=k, max_grey=max_grey, threshold="auto", refine=True)
    pixels = cube.reshape(-1, cube.shape[2]).astype(np.float64)
    start = found.spectra if found.status == 0 and found.spectra.size else None
    return peers.minvol_nmf(pixels, k, strength=strength, start=start, weighted=weighted), start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--per-family", type=int, default=10)
    parser.add_argument("--seed", type=int, default=20)
    parser.add_argument("--family")
    args = parser.parse_args()
    folder = run.spectra_folder(None)
    families = [f for f in scenarios.FAMILIES if not args.family or args.family in f]
    cases = [s for s in scenarios.all_scenarios(args.seed, args.per_family, False, families) if s.k <= 4]
    strengths = [0.0, 0.005, 0.02, 0.05]
    variants = {"refined": [], **{f"polished, {v:g}": [] for v in strengths}}
    family = []
    for s in cases:
        scenarios.make(s, folder)
        cube = s.offset_subtracted()
        pixels = cube.reshape(-1, s.channels).astype(np.float64)
        _, start = polished(cube, s.k, s.max_grey, 0.0)
        results = {"refined": start}
        for v in strengths:
            results[f"polished, {v:g}"] = polished(cube, s.k, s.max_grey, v)[0]
        for name, spectra in results.items():
            variants[name].append(90.0 if spectra is None else float(np.mean(metrics.match(spectra, s.spectra)[1])))
        family.append(s.family)
        print(f"{s.label[:60]:60} " + " ".join(f"{v[-1]:6.2f}" for v in variants.values()), flush=True)
        s.cube = None
    print("\nfamily | " + " | ".join(variants))
    for f in [*dict.fromkeys(family), None]:
        chosen = [i for i, g in enumerate(family) if f is None or g == f]
        print(f"{f or 'all'} | " + " | ".join(f"{np.mean([v[i] for i in chosen]):.2f}" for v in variants.values()))


if __name__ == "__main__":
    main()
