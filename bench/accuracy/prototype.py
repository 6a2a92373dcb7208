#!/usr/bin/python3
"""Prototypes, in numpy around the package, of changes to the refined search
that the benchmark asks for; not the package. Each is measured on the
benchmark's own cubes (offset subtracted, 2 to 4 components) against the
refined search as it is, per family.

- floor: a cube whose offset was subtracted and clipped at 0 keeps a flat
  floor (the positive half of the read noise, about 0.4 sigma in every
  channel). On dim cubes with a same-peak pair the refined search spends a
  component on it and merges the pair. The prototype asks for one component
  more, drops the flattest spectrum (largest 10th percentile over its peak)
  and refines the rest again from what is left; a library would instead
  estimate the floor from the darkest pixels and take it off the working
  table (in floating point, before the subspace).
- minvol: the refined spectra polished by a minimum-volume NMF started from
  them (peers.minvol_nmf): the issue's "fit plus a minimum-volume term".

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


def refined(cube, k, max_grey):
    import tolvaran

    found = tolvaran.find_spectra(cube, components=k, max_grey=max_grey, threshold="auto", refine=True)
    return found.spectra if found.status == 0 and found.spectra.size else None


def flatness(spectra):
    scaled = spectra / np.maximum(spectra.max(axis=0), 1e-300)
    return np.percentile(scaled, 10, axis=0)


def floor_dropped(cube, k, max_grey, limit=0.2):
    """One component more, the flattest dropped when it is flat (its 10th
    percentile above limit of its peak); else the refined search's own."""
    if k + 1 > run.MAX_PACKAGE_COMPONENTS:
        return refined(cube, k, max_grey)
    more = refined(cube, k + 1, max_grey)
    if more is None:
        return refined(cube, k, max_grey)
    flat = flatness(more)
    if flat.max() < limit:
        return refined(cube, k, max_grey)
    return np.delete(more, int(np.argmax(flat)), axis=1)


def minvol(cube, k, max_grey):
    start = refined(cube, k, max_grey)
    pixels = cube.reshape(-1, cube.shape[2]).astype(np.float64)
    return peers.minvol_nmf(pixels, k, start=start)


PROTOTYPES = {"refined": refined, "floor dropped": floor_dropped, "min-volume polish": minvol}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--per-family", type=int, default=10)
    parser.add_argument("--seed", type=int, default=20)
    parser.add_argument("--family")
    args = parser.parse_args()
    folder = run.spectra_folder(None)
    families = [f for f in scenarios.FAMILIES if not args.family or args.family in f]
    cases = [s for s in scenarios.all_scenarios(args.seed, args.per_family, False, families) if s.k <= 4]
    angles = {name: [] for name in PROTOTYPES}
    family = []
    for s in cases:
        scenarios.make(s, folder)
        cube = s.offset_subtracted()
        for name, method in PROTOTYPES.items():
            spectra = method(cube, s.k, s.max_grey)
            angles[name].append(90.0 if spectra is None else float(np.mean(metrics.match(spectra, s.spectra)[1])))
        family.append(s.family)
        print(f"{s.label[:60]:60} " + " ".join(f"{v[-1]:6.2f}" for v in angles.values()), flush=True)
        s.cube = None
    print("\n| family | " + " | ".join(angles) + " |\n|---|" + "---|" * len(angles))
    for f in [*dict.fromkeys(family), None]:
        chosen = [i for i, g in enumerate(family) if f is None or g == f]
        print(f"| {f or 'all'} | " + " | ".join(f"{np.mean([v[i] for i in chosen]):.2f} / {np.max([v[i] for i in chosen]):.2f}"
                                           for v in angles.values()) + " |")


if __name__ == "__main__":
    main()
