"""Camera data: offset and dark frame, 5 to 8 dyes, known plus free, the fit warning.

Makes its own cubes (imports nothing else of bench/accuracy): real emission
spectra from $TOLVARAN_SPECTRA_DIR or shared/data/spectra beside the checkout
(Gaussian bands where the folder is
absent) at 32 channels over 410-700 nm, smooth abundance maps of blobs,
photons through a gain of 2 counts per photon, read noise of 3 counts, a
100-count offset (or a dark frame: 100 plus a fixed pattern of 6 counts),
12-bit clipping. Peers: VCA (numpy, here) and scikit-learn's NMF, each
given the true count, abundances by tolvaran.solve(nnls).

    python3 bench/accuracy/camera_bench.py [--quick] [--json OUT.json]
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import sys
import time

import numpy as np

import tolvaran
from tolvaran import references

SPECTRA_DIR = os.environ.get(
    "TOLVARAN_SPECTRA_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "data", "spectra"))
WAVELENGTHS = np.linspace(410, 700, 32)
GAIN, READ, OFFSET, SIDE = 2.0, 3.0, 100, 96


def spectra_library():
    names = ["alexa405", "dapi", "egfp", "alexa488", "eyfp", "alexa532", "cy3", "tdtomato", "mcherry", "alexa594",
             "alexa633", "cy5", "nadh", "riboflavin"]
    table = {}
    for name in names:
        path = os.path.join(SPECTRA_DIR, f"{name}_em.csv")
        if os.path.exists(path):
            table[name] = references.spectra_for([references.read_reference(path)], WAVELENGTHS, 32)[:, 0]
    if len(table) < 10:  # the synthetic fallback: Gaussian bands
        # Said aloud: from a second worktree the folder beside the checkout is not there, and Gaussian
        # bands overlap far less than EGFP and riboflavin do: their figures are not the real curves'.
        print(f"camera_bench: no emission spectra in {SPECTRA_DIR} (set TOLVARAN_SPECTRA_DIR): Gaussian bands",
              file=sys.stderr)
        for i, name in enumerate(names):
            table[name] = np.exp(-0.5 * ((WAVELENGTHS - (430 + 20 * i)) / 18.0) ** 2)
    # Peak 1 on these channels, as the truth's abundances are counted and found spectra come.
    return {name: curve / curve.max() for name, curve in table.items()}


LIB = spectra_library()
# Panels whose dyes peak at least ~15 nm apart, as a microscopist would choose them.
PANELS = {
    2: ["egfp", "mcherry"],
    3: ["dapi", "egfp", "mcherry"],
    4: ["dapi", "egfp", "cy3", "alexa633"],
    5: ["alexa405", "egfp", "alexa532", "mcherry", "cy5"],
    6: ["alexa405", "egfp", "eyfp", "cy3", "alexa594", "cy5"],
    7: ["alexa405", "dapi", "egfp", "alexa532", "tdtomato", "alexa594", "cy5"],
    8: ["alexa405", "dapi", "egfp", "eyfp", "cy3", "tdtomato", "alexa594", "cy5"],
}


def abundance_maps(k, rng, side=SIDE, pure=True):
    """Smooth blobs, each component in its own places, overlapping; some pixels of each nearly pure."""
    yy, xx = np.mgrid[0:side, 0:side].astype(np.float64)
    maps = np.zeros((side, side, k))
    for j in range(k):
        for _ in range(5):
            cy, cx = rng.uniform(0, side, 2)
            r = rng.uniform(4, 12)
            maps[..., j] += rng.uniform(0.4, 1.0) * np.exp(-((yy - cy) ** 2 + (xx - cx) ** 2) / (2 * r * r))
    return maps / maps.max(axis=(0, 1))


def make_cube(spectra, maps, photons, rng, offset=0, dark=None):
    """(cube uint16, truth abundances in counts per peak-1 spectrum, the offset-free cube)"""
    mean_photons = photons * maps @ spectra.T
    counts_free = GAIN * rng.poisson(mean_photons) + rng.normal(0, READ, mean_photons.shape)
    truth = GAIN * photons * maps
    clean = np.clip(np.rint(counts_free), 0, 4095).astype(np.uint16)
    pedestal = offset if dark is None else dark[..., None]
    cube = np.clip(np.rint(counts_free + pedestal), 0, 4095).astype(np.uint16)
    return cube, truth, clean


def angles(found, truth):
    """Mean angle (deg) of the best one-to-one matching of found columns to true ones."""
    def unit(m):
        return m / np.maximum(np.linalg.norm(m, axis=0), 1e-300)
    cos = np.clip(unit(truth).T @ unit(found), -1, 1)
    deg = np.degrees(np.arccos(cos))
    k = truth.shape[1]
    if found.shape[1] != k:
        return float("nan")
    if k <= 8:
        from scipy.optimize import linear_sum_assignment
        rows, cols = linear_sum_assignment(deg)
        return float(deg[rows, cols].mean())
    return float(min(np.mean([deg[i, p[i]] for i in range(k)]) for p in itertools.permutations(range(k))))


def vca(cube, k, rng):
    """Vertex component analysis (Nascimento and Bioucas-Dias), projective form, in numpy."""
    x = cube.reshape(-1, cube.shape[-1]).astype(np.float64).T  # channels x pixels
    u, _, _ = np.linalg.svd(x @ x.T / x.shape[1])
    ud = u[:, :k]
    xp = ud.T @ x
    u_mean = xp.mean(axis=1, keepdims=True)
    y = xp / np.maximum(np.sum(xp * u_mean, axis=0, keepdims=True), 1e-12)
    a = np.zeros((k, k))
    a[-1, 0] = 1
    idx = []
    for i in range(k):
        w = rng.normal(size=(k, 1))
        f = w - a @ np.linalg.pinv(a) @ w
        f /= np.linalg.norm(f)
        v = f.T @ y
        j = int(np.argmax(np.abs(v)))
        a[:, i] = y[:, j]
        idx.append(j)
    s = np.maximum(x[:, idx], 0)
    return s / np.maximum(s.max(axis=0), 1e-12)


def nmf(cube, k, seed):
    from sklearn.decomposition import NMF

    x = cube.reshape(-1, cube.shape[-1]).astype(np.float64)
    model = NMF(n_components=k, init="nndsvda", max_iter=400, random_state=seed)
    model.fit(x)
    s = model.components_.T
    return s / np.maximum(s.max(axis=0), 1e-12)


def offsets(seeds):
    """Refined search and known solves: 100-count offset (auto), dark frame, and the offset subtracted."""
    rows = {"offset auto": [], "dark frame": [], "offset subtracted": [], "offset ignored": []}
    background = {"offset auto": [], "dark frame": [], "offset subtracted": [], "offset ignored": []}
    for seed in seeds:
        rng = np.random.default_rng(seed)
        spectra = np.stack([LIB[n] for n in PANELS[3]], axis=1)
        maps = abundance_maps(3, rng)
        dark = OFFSET + rng.normal(0, 6, (SIDE, SIDE))
        state = rng.bit_generator.state
        cube, truth, clean = make_cube(spectra, maps, 400, rng, offset=OFFSET)
        rng.bit_generator.state = state
        dcube, _, _ = make_cube(spectra, maps, 400, rng, dark=dark)
        runs = {"offset auto": (cube, "auto"), "dark frame": (dcube, dark), "offset subtracted": (clean, None),
                "offset ignored": (cube, None)}
        bg = maps.sum(axis=-1) < 0.02
        peak = truth.max()
        for name, (c, off) in runs.items():
            found = tolvaran.find_spectra(c, components=3, threshold="auto", refine=True, offset=off, residual=False)
            rows[name].append(angles(found.spectra, spectra))
            solved = tolvaran.solve(c, spectra, offset=off)
            background[name].append(float(np.abs(solved[bg]).mean() / peak * 100))
    return {name: {"refined_mean_angle": float(np.mean(rows[name])),
                   "known_solve_background_error_pct_of_peak": float(np.mean(background[name]))} for name in rows}


def many_dyes(seeds):
    """5 to 8 dyes, bright and dim: refined search (true K, and the count by 'auto') against VCA and NMF."""
    out = {}
    for k in (5, 6, 7, 8):
        for label, photons in (("bright", 600), ("dim", 60)):
            ang = {"refined": [], "vca": [], "nmf": []}
            counts = []
            for seed in seeds:
                rng = np.random.default_rng(1000 * k + seed)
                spectra = np.stack([LIB[n] for n in PANELS[k]], axis=1)
                cube, _, _ = make_cube(spectra, abundance_maps(k, rng), photons, rng, offset=OFFSET)
                found = tolvaran.find_spectra(cube, components=k, threshold="auto", refine=True, residual=False)
                ang["refined"].append(angles(found.spectra, spectra))
                auto = tolvaran.find_spectra(cube, components="auto", threshold="auto", refine=True, residual=False)
                counts.append(auto.components == k)
                # The peers get the offset taken away as well: only the search differs.
                clean = np.clip(cube.astype(np.int64) - OFFSET, 0, None)
                ang["vca"].append(angles(vca(clean, k, np.random.default_rng(seed)), spectra))
                ang["nmf"].append(angles(nmf(clean, k, seed), spectra))
            out[f"{k} {label}"] = {**{m: float(np.nanmean(v)) for m, v in ang.items()},
                                   "auto_count_right": f"{sum(counts)}/{len(counts)}"}
    return out


def known_plus_free(seeds):
    """EGFP, Cy3, Alexa 633 known; an autofluorescence (NADH or riboflavin-like) free."""
    out = {"with free": [], "with free, lsq": [], "without free": [], "all four known": [],
           "all four known, lsq": []}
    for seed in seeds:
        rng = np.random.default_rng(500 + seed)
        names = ["egfp", "cy3", "alexa633", "riboflavin" if seed % 2 else "nadh"]
        spectra = np.stack([LIB[n] for n in names], axis=1)
        maps = abundance_maps(4, rng)
        yy = np.linspace(0, 1, SIDE)[:, None] * np.ones((1, SIDE))
        maps[..., 3] = 0.3 + 0.7 * yy * maps[..., 3]  # autofluorescence everywhere, stronger in places
        cube, truth, _ = make_cube(spectra, maps, 300, rng, offset=OFFSET)
        found = tolvaran.find_spectra(cube, known=spectra[:, :3], free=1, residual=False)
        a = tolvaran.solve(cube, found.spectra)
        only = tolvaran.solve(cube, spectra[:, :3])
        every = tolvaran.solve(cube, spectra)
        # The non-negative solve's own bias (noise clipped at 0 in the dyes a pixel lacks) apart: least squares.
        a_lsq = tolvaran.solve(cube, found.spectra, method="lsq")
        every_lsq = tolvaran.solve(cube, spectra, method="lsq")
        # Where each dye is (a fifth of its peak or more): the pixels a user measures it in.
        where = [truth[..., j] >= 0.2 * truth[..., j].max() for j in range(3)]
        for label, est in (("with free", a), ("with free, lsq", a_lsq), ("without free", only),
                           ("all four known", every), ("all four known, lsq", every_lsq)):
            out[label].append([float(est[..., j][where[j]].sum() / truth[..., j][where[j]].sum() - 1) * 100
                               for j in range(3)])
    return {label: {"per_dye_error_pct_mean": np.mean(v, axis=0).round(2).tolist(),
                    "per_dye_worst_abs_pct": np.abs(v).max(axis=0).round(2).tolist()} for label, v in out.items()}


def perturb(spectra, degrees, rng):
    """Each spectrum turned by `degrees` towards a smooth random one, kept non-negative."""
    out = spectra.copy()
    for j in range(spectra.shape[1]):
        s = spectra[:, j] / np.linalg.norm(spectra[:, j])
        for _ in range(50):
            bump = np.convolve(rng.normal(size=40), np.ones(6) / 6, mode="same")[4:36]
            d = bump - (bump @ s) * s
            d /= np.linalg.norm(d)
            t = s * np.cos(np.radians(degrees)) + d * np.sin(np.radians(degrees))
            if t.min() >= -0.02 * t.max():
                break
        t = np.maximum(t, 0)
        out[:, j] = t / t.max()
    return out


def warning_rates(seeds):
    """Known-spectra solves with spectra off by 0 to 10 deg, and blind refined runs: is the warning right?"""
    runs = []
    for seed in seeds:
        for k in (2, 3, 4, 5, 6):
            for photons in (60, 600):
                rng = np.random.default_rng(7000 + 10 * seed + k)
                spectra = np.stack([LIB[n] for n in PANELS[k]], axis=1)
                cube, _, _ = make_cube(spectra, abundance_maps(k, rng), photons, rng, offset=OFFSET)
                for degrees in (0, 1, 2, 3, 5, 6, 8, 10):
                    off = perturb(spectra, degrees, rng) if degrees else spectra
                    fit = tolvaran.solve(cube, off, full=True)
                    runs.append((angles(off, spectra), fit.warning is not None, "solve", {**fit.residual_summary, "warning": fit.warning}))
                found = tolvaran.find_spectra(cube, components=k, threshold="auto", refine=True)
                runs.append((angles(found.spectra, spectra), found.warning is not None, "refined",
                             {**(found.residual_summary or {}), "warning": found.warning}))
    far = [w for a, w, _, _ in runs if a > 5]
    near = [w for a, w, _, _ in runs if a <= 2]
    return {"runs": len(runs), "hit_rate_over_5deg": f"{sum(far)}/{len(far)}",
            "false_alarm_rate_within_2deg": f"{sum(near)}/{len(near)}",
            "runs_detail": [(round(a, 2), w, kind, summary) for a, w, kind, summary in runs]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--held-out", action="store_true",
                        help="seeds 100 and up: not the runs the warning's limits were set on")
    args = parser.parse_args()
    seeds = range(3) if args.quick else range(8)
    if args.held_out:
        seeds = range(100, 100 + len(seeds))
    report = {"spectra": "real" if os.path.isdir(SPECTRA_DIR) else "synthetic", "tolvaran": tolvaran.__version__}
    for name, part in (("offset", offsets), ("many_dyes", many_dyes), ("known_plus_free", known_plus_free),
                       ("warning", warning_rates)):
        if args.only and name not in args.only:
            continue
        started = time.perf_counter()
        report[name] = part(seeds)
        print(f"{name}: {time.perf_counter() - started:.0f} s", file=sys.stderr)
        shown = {k: v for k, v in report[name].items() if k != "runs_detail"} if name == "warning" else report[name]
        print(json.dumps({name: shown}, indent=1))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
