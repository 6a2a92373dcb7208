#!/usr/bin/python3
"""Prototypes, in numpy around the package, of changes to the refined search
that the benchmark asks for; not the package. Each is measured on the
benchmark's own cubes (offset subtracted, 2 to 4 components) against the
refined search as it is, per family.

- floor: a cube whose offset was subtracted and clipped at 0 keeps a flat
  floor (the positive half of the read noise, about 0.4 sigma in every
  channel). On dim cubes with a same-peak pair the refined search spends a
  component on it and merges the pair. The prototype, where a spectrum comes
  out flat, asks for one component more and drops the spectrum closest in
  angle to a flat one; a library would instead
  estimate the floor from the darkest pixels and take it off the working
  table (in floating point, before the subspace).
- minvol: the refined spectra polished by a minimum-volume NMF started from
  them (peers.minvol_nmf): the issue's "fit plus a minimum-volume term".
- smoothed: the refined search on the cube smoothed in space (sigma 1 pixel),
  a denoised table for dim cubes.
- Poisson polish: the refined spectra polished by the Poisson likelihood in
  photons (the package's estimated gain and read noise), the likelihood
  issue 30 asks the refinement to use; "where lit" only on cubes whose
  darkest pixels still hold light (clipped noise at zero is no Poisson
  count). Measured (seeds 20, 21, 22, 2 to 4 dyes, offset subtracted): the
  polish everywhere 7.96 / 5.15 / 7.69 degrees against the refined 6.89 /
  4.68 / 6.89; where lit it changes only the real-image family, 8.67 to
  7.99, 7.68 to 6.96 and 11.72 to 11.32, but on another draw of that family
  (--family "real image", seed 20) 7.91 to 8.82: it helps three dyes and
  ruins two (7.8 to 18.1 degrees), so the package does not use it.
- --criterion: whether the fit plus a log-det volume term could tell when the
  refinement left a better start behind: for every cube where the fixed search
  found spectra, the refined spectra are replaced by the fixed ones when the
  fit they lose (residual of the non-negative solve over the cube's sum)
  is below lambda times the log-det volume they save; prints the mean angle
  for a few lambdas, the refined and fixed means and the best of the two.

Usage: prototype.py [--per-family 10] [--seed 20] [--family TEXT] [--criterion] [--prototypes "refined;Poisson polish"]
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
    """The refined search's spectra; where one of them is flat (its 10th
    percentile above limit of its peak), one component more, less the
    spectrum closest in angle to a flat one."""
    spectra = refined(cube, k, max_grey)
    if spectra is None or flatness(spectra).max() < limit or k + 1 > run.MAX_PACKAGE_COMPONENTS:
        return spectra
    more = refined(cube, k + 1, max_grey)
    if more is None:
        return spectra
    flat = metrics.angles(more, np.ones((more.shape[0], 1))).ravel()
    return np.delete(more, int(np.argmin(flat)), axis=1)


def minvol(cube, k, max_grey):
    start = refined(cube, k, max_grey)
    pixels = cube.reshape(-1, cube.shape[2]).astype(np.float64)
    return peers.minvol_nmf(pixels, k, start=start)


def smoothed(cube, k, max_grey, sigma=1.0):
    """The refined search on the cube smoothed in space (Gaussian, sigma
    pixels, rounded back to integers): the package's own gaussian option
    reaches only the fixed search's start, not the refinement's table."""
    from scipy.ndimage import gaussian_filter

    soft = np.clip(np.rint(gaussian_filter(cube.astype(np.float64), (sigma, sigma, 0))), 0, 65535)
    return refined(soft.astype(np.uint16), k, max_grey)


def poisson_polish(cube, k, max_grey, rounds=30, most=8192):
    """The refined spectra polished by multiplicative updates of the Poisson
    likelihood in photons (the package's gain and read noise, gain="auto";
    read noise as a shifted Poisson count), abundances from the package's
    non-negative solve, on an even sample of the cube's pixels."""
    import tolvaran

    found = tolvaran.find_spectra(cube, components=k, max_grey=max_grey, threshold="auto", refine=True, offset=None,
                                  gain="auto")
    if found.status != 0 or not found.spectra.size:
        return None
    spectra = np.array(found.spectra, dtype=np.float64)
    gain = float(found.detector["gain"])
    shift = (float(found.detector["read_noise"]) / gain) ** 2
    abundances = tolvaran.solve(cube, np.ascontiguousarray(spectra), method="nnls", max_grey=max_grey)
    pixels = cube.reshape(-1, cube.shape[2]).astype(np.float64)
    step = max(1, pixels.shape[0] // most)
    counts = pixels[::step] / gain + shift
    a = np.maximum(abundances.reshape(-1, k)[::step] / gain, 1e-9)
    for _ in range(rounds):
        a *= ((counts / (a @ spectra.T + shift)) @ spectra) / np.maximum(spectra.sum(axis=0), 1e-300)
        spectra *= ((counts / (a @ spectra.T + shift)).T @ a) / np.maximum(a.sum(axis=0), 1e-300)
        peak = np.maximum(spectra.max(axis=0), 1e-300)
        spectra /= peak
        a *= peak
    return spectra if np.all(np.isfinite(spectra)) else np.array(found.spectra)


def all_dark(cube, share=0.02, least=64, clipped=0.4):
    """Whether the cube's darkest pixels (by their sum) are clipped to zero
    in many of them in every channel: noise alone, no light."""
    pixels = cube.reshape(-1, cube.shape[2])
    dark = max(least, int(share * pixels.shape[0]))
    rows = np.argsort(pixels.sum(axis=1, dtype=np.float64), kind="stable")[:dark]
    return bool(np.all((pixels[rows] <= 0).mean(axis=0) >= clipped))


def poisson_where_lit(cube, k, max_grey):
    """The Poisson polish only where no pixel is dark: clipped noise at zero
    is no Poisson count, and a cube with a dark background holds much of it."""
    return refined(cube, k, max_grey) if all_dark(cube) else poisson_polish(cube, k, max_grey)


PROTOTYPES = {"refined": refined, "floor dropped": floor_dropped, "min-volume polish": minvol, "smoothed": smoothed,
              "Poisson polish": poisson_polish, "Poisson where lit": poisson_where_lit}


def criterion(cases, folder, lambdas=(0.0, 0.03, 0.045, 0.06, 0.1)):
    import tolvaran

    rows = []
    for s in cases:
        scenarios.make(s, folder)
        cube = s.offset_subtracted()
        pixels = cube.reshape(-1, s.channels).astype(np.float64)
        found = tolvaran.find_spectra(cube, components=s.k, max_grey=s.max_grey, threshold="auto", refine=True)
        s.cube = None
        if found.status != 0 or found.fixed_spectra is None or np.size(found.fixed_spectra) == 0:
            continue
        row = []
        for spectra in (np.asarray(found.fixed_spectra), found.spectra):
            try:
                abundances = tolvaran.solve(cube, np.ascontiguousarray(spectra), method="nnls", max_grey=s.max_grey)
            except ValueError:
                break
            fit = np.sum((pixels - abundances.reshape(-1, s.k) @ spectra.T) ** 2) / pixels.sum()
            scaled = spectra / spectra.sum(axis=0)
            volume = np.linalg.slogdet(scaled.T @ scaled)[1]
            row.append((fit, volume, float(np.mean(metrics.match(spectra, s.spectra)[1]))))
        if len(row) == 2:
            rows.append(row)
    fixed, refined = np.array([r[0] for r in rows]), np.array([r[1] for r in rows])
    print(f"{len(rows)} cubes with fixed spectra: refined {refined[:, 2].mean():.2f}, fixed {fixed[:, 2].mean():.2f}, "
          f"the better of the two {np.minimum(fixed[:, 2], refined[:, 2]).mean():.2f}")
    for lam in lambdas:
        keep_fixed = fixed[:, 0] - refined[:, 0] < lam * (refined[:, 1] - fixed[:, 1])
        chosen = np.where(keep_fixed, fixed[:, 2], refined[:, 2])
        print(f"lambda {lam:g}: {chosen.mean():.2f} ({int(keep_fixed.sum())} fixed kept)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--per-family", type=int, default=10)
    parser.add_argument("--seed", type=int, default=20)
    parser.add_argument("--family")
    parser.add_argument("--criterion", action="store_true")
    parser.add_argument("--prototypes", help="names of the prototypes to run, separated by semicolons (default all)")
    args = parser.parse_args()
    folder = run.spectra_folder(None)
    families = [f for f in scenarios.FAMILIES if not args.family or args.family in f]
    cases = [s for s in scenarios.all_scenarios(args.seed, args.per_family, False, families) if s.k <= 4]
    if args.criterion:
        return criterion(cases, folder)
    chosen = [n.strip() for n in args.prototypes.split(";")] if args.prototypes else list(PROTOTYPES)
    angles = {name: [] for name in chosen}
    family = []
    for s in cases:
        scenarios.make(s, folder)
        cube = s.offset_subtracted()
        for name in chosen:
            spectra = PROTOTYPES[name](cube, s.k, s.max_grey)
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
