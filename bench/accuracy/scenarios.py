"""Synthetic cubes with known truth, mixed from measured emission spectra."""

import dataclasses
from pathlib import Path

import numpy as np
from scipy.ndimage import gaussian_filter

CHANNELS = 32
FIRST_NM, LAST_NM = 410.0, 690.0
SIZE = 128
READ_NOISE = 3.0  # grey values, standard deviation
PEAK = {"bright": 3000.0, "dim": 600.0}  # grey value of the brightest pixel's strongest channel (before noise)
MAX_PURITY = 0.8  # impure cubes: no pixel holds more of one component

# Dye sets: well apart, near each other, and with two green dyes peaking
# within 3 nm of each other (fluorescein and Alexa 488).
MIXES = [
    ("2 apart", ["dapi", "mcherry"]),
    ("2 near", ["egfp", "eyfp"]),
    ("2 same peak", ["fitc", "alexa488"]),
    ("3 apart", ["dapi", "alexa488", "alexa594"]),
    ("3 near", ["alexa488", "alexa532", "cy3"]),
    ("3 same peak", ["fitc", "alexa488", "mcherry"]),
    ("4 apart", ["alexa405", "alexa488", "cy3", "alexa647"]),
    ("4 near", ["dapi", "egfp", "eyfp", "tdtomato"]),
    ("4 same peak", ["dapi", "fitc", "alexa488", "alexa594"]),
]


@dataclasses.dataclass
class Scenario:
    name: str
    dyes: list
    level: str  # "bright" or "dim"
    pure: bool  # pure patches, or no pixel purer than MAX_PURITY
    seed: int
    size: int = SIZE  # height and width
    cube: np.ndarray = None  # height x width x channels, uint16
    spectra: np.ndarray = None  # channels x K, peak 1
    abundances: np.ndarray = None  # height x width x K, grey values

    @property
    def k(self):
        return len(self.dyes)

    @property
    def label(self):
        return f"{self.name}, {self.level}, {'pure patches' if self.pure else 'impure'}"


def channel_edges():
    return np.linspace(FIRST_NM, LAST_NM, CHANNELS + 1)


def read_spectrum(path):
    data = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)
    return data[:, 0], data[:, 1]


def resample(wavelengths, emission, edges=None, step=0.05):
    """Band means over each channel, the curve taken as 0 outside its range,
    scaled to a peak of 1."""
    edges = channel_edges() if edges is None else edges
    means = np.empty(len(edges) - 1)
    for c, (low, high) in enumerate(zip(edges[:-1], edges[1:])):
        count = max(1, int(round((high - low) / step)))
        fine = low + (np.arange(count) + 0.5) * (high - low) / count
        means[c] = np.interp(fine, wavelengths, emission, left=0.0, right=0.0).mean()
    return means / means.max()


def load_spectra(folder, names):
    columns = [resample(*read_spectrum(Path(folder) / f"{name}_em.csv")) for name in names]
    return np.stack(columns, axis=1)


def fractions(rng, k, pure, size=SIZE):
    """Smooth maps of the components' shares (height x width x k, summing to 1)."""
    fields = np.stack([gaussian_filter(rng.standard_normal((size, size)), 6.0) for _ in range(k)], axis=2)
    fields /= fields.std(axis=(0, 1))
    share = np.exp(3.0 * fields)
    share /= share.sum(axis=2, keepdims=True)
    if pure:
        # One 12 x 12 pure patch per component along the top.
        for j in range(k):
            share[4:16, 8 + 28 * j : 20 + 28 * j, :] = np.eye(k)[j]
    else:
        # Pull every pixel towards the even mix so that the purest share is MAX_PURITY.
        p = (MAX_PURITY - 1.0 / k) / (1.0 - 1.0 / k)
        share = p * share + (1.0 - p) / k
    return share


def make(scenario, folder):
    rng = np.random.default_rng(scenario.seed)
    spectra = load_spectra(folder, scenario.dyes)
    share = fractions(rng, scenario.k, scenario.pure, scenario.size)
    brightness = gaussian_filter(rng.standard_normal((scenario.size, scenario.size)), 10.0)
    brightness = (brightness - brightness.min()) / np.ptp(brightness)
    intensity = PEAK[scenario.level] * (0.25 + 0.75 * brightness)
    intensity[-16:, :] = 0.0  # a dark background strip: noise only
    abundances = share * intensity[:, :, None]
    clean = abundances @ spectra.T
    counts = rng.poisson(clean) + rng.normal(0.0, READ_NOISE, clean.shape)
    scenario.cube = np.clip(np.rint(counts), 0, 65535).astype(np.uint16)
    scenario.spectra = spectra
    scenario.abundances = abundances
    return scenario


def all_scenarios(seed=20):
    result = []
    for name, dyes in MIXES:
        for level in ("bright", "dim"):
            for pure in (True, False):
                result.append(Scenario(name, dyes, level, pure, seed + len(result)))
    return result
