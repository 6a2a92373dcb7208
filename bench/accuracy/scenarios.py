"""Synthetic camera cubes with known truth, as hard as users' data.

Each scenario mixes 2 to 8 emission spectra (the measured curves when the
folder has them, else smooth stand-ins) over 16 to 200 channels, with 20 to
300 photons in the strongest channel of the brightest pixel, through a camera
model: a gain in grey values per photon, an offset of some hundred grey values
with a fixed pattern, Gaussian read noise, 12- or 16-bit clipping. The
families are the failure modes users meet: dyes with the same or near peaks,
no pure pixel, broad autofluorescence as a component of its own, spectra that
vary from pixel to pixel as in tissue, many dyes, and abundances taken from
real microscope images where an offline source ships them.
"""

import dataclasses
from pathlib import Path

import numpy as np
from scipy.ndimage import gaussian_filter, zoom

FIRST_NM, LAST_NM = 410.0, 700.0
SIZE = 128

# Two cameras: a 12-bit one (offset 100, gain 1 grey value per photon, read
# noise 1.6 photons) and a 16-bit scientific one (offset 400, gain 2.2, read
# noise 2.5 photons): the gain makes grey values anything but photon counts.
CAMERAS = {
    "12-bit": dict(bits=12, offset=100.0, gain=1.0, read_noise=1.6, pattern=1.0),
    "16-bit": dict(bits=16, offset=400.0, gain=2.2, read_noise=2.5, pattern=3.0),
}

# Peak wavelength and the widths below and above it (nm) of stand-ins for the
# measured curves, used only where the folder lacks a file: the benchmark's
# own test runs with them.
STAND_INS = {
    "alexa405": (422, 14, 30), "dapi": (462, 30, 55), "nadh": (465, 45, 60), "egfp": (509, 14, 30),
    "fitc": (517, 13, 30), "alexa488": (520, 13, 30), "riboflavin": (530, 35, 70), "eyfp": (528, 13, 30),
    "alexa532": (553, 14, 30), "cy3": (567, 13, 30), "tdtomato": (581, 15, 35), "mcherry": (610, 18, 40),
    "alexa594": (618, 15, 35), "alexa633": (648, 15, 35), "cy5": (666, 14, 30), "alexa647": (670, 14, 30),
}
# Lipofuscin has no measured curve in the folder: a very broad emission over
# most of the visible range, as described for aged tissue.
LIPOFUSCIN = (575, 75, 110)
AUTOFLUORESCENCE = ("nadh", "riboflavin", "lipofuscin")

# Dye sets of each family (the scenario draws one; sets for more dyes are
# built from these and the rest of the palette).
APART = [["dapi", "mcherry"], ["alexa405", "alexa488", "alexa594"], ["alexa405", "egfp", "cy3", "alexa647"],
         ["dapi", "alexa488", "tdtomato"], ["alexa488", "alexa647"]]
NEAR = [["alexa532", "cy3", "tdtomato", "mcherry"], ["alexa532", "cy3", "tdtomato"], ["cy3", "tdtomato", "mcherry"],
        ["egfp", "eyfp"], ["alexa488", "alexa532", "cy3"], ["alexa594", "alexa633", "alexa647"]]
SAME_PEAK = [["fitc", "alexa488"], ["fitc", "alexa488", "mcherry"], ["dapi", "fitc", "alexa488", "alexa594"],
             ["cy5", "alexa647"], ["alexa405", "cy5", "alexa647"], ["egfp", "fitc", "alexa594"]]
PALETTE = ["alexa405", "dapi", "egfp", "alexa488", "eyfp", "alexa532", "cy3", "tdtomato", "mcherry", "alexa594",
           "alexa633", "alexa647"]

FAMILIES = ["apart", "near peaks", "same peak", "autofluorescence", "no pure pixel", "variability", "dim, 16 channels",
            "real image", "5 to 8 dyes"]


@dataclasses.dataclass
class Scenario:
    family: str
    index: int
    seed: int
    dyes: list = None  # component names, autofluorescence included
    photons: float = 100.0  # strongest channel of the brightest pixel, before noise
    channels: int = 32
    camera: str = "12-bit"
    purity: float = None  # None: pure patches; else no pixel holds more of one component
    shift_nm: float = 0.0  # spectral variability: per-pixel shift (standard deviation, nm)
    stretch: float = 0.0  # and per-pixel stretch of the width (standard deviation, fraction)
    image: str = None  # abundances from this real image source
    size: int = SIZE
    cube: np.ndarray = None  # height x width x channels, uint16, as the camera gives it
    offset: np.ndarray = None  # the camera's offset, height x width (without the read noise)
    spectra: np.ndarray = None  # channels x K, peak 1
    abundances: np.ndarray = None  # height x width x K, photons at the peak of each spectrum

    @property
    def k(self):
        return len(self.dyes)

    @property
    def max_grey(self):
        return 2 ** CAMERAS[self.camera]["bits"]

    @property
    def label(self):
        purity = "pure patches" if self.purity is None else f"purity ≤ {100 * self.purity:.0f} %"
        purity = "image abundances" if self.image else purity
        extra = f", shift {self.shift_nm:g} nm" if self.shift_nm else ""
        return (f"{self.family} #{self.index}: {self.k} comp., {self.photons:.0f} ph, {self.channels} ch, "
                f"{self.camera}, {purity}{extra}")

    def offset_subtracted(self):
        """The cube less the camera's offset of each pixel (its fixed pattern
        included, as a user measures it by averaging dark frames), rounded and
        clipped at 0."""
        dark = np.rint(self.offset)[:, :, None]
        return np.clip(self.cube.astype(np.float64) - dark, 0, None).astype(np.uint16)


def channel_edges(channels):
    return np.linspace(FIRST_NM, LAST_NM, channels + 1)


def read_spectrum(path):
    data = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)
    return data[:, 0], data[:, 1]


def resample(wavelengths, emission, edges, step=0.05, peak_one=True):
    """Band means over each channel, the curve taken as 0 outside its range,
    scaled to a peak of 1 (or as they are)."""
    means = np.empty(len(edges) - 1)
    for c, (low, high) in enumerate(zip(edges[:-1], edges[1:])):
        count = max(1, int(round((high - low) / step)))
        fine = low + (np.arange(count) + 0.5) * (high - low) / count
        means[c] = np.interp(fine, wavelengths, emission, left=0.0, right=0.0).mean()
    return means / means.max() if peak_one else means


def stand_in(peak, below, above):
    """A skewed bell on a 1 nm grid: the shape of an emission curve."""
    nm = np.arange(300.0, 850.0)
    width = np.where(nm < peak, below, above) / 2.355
    return nm, np.exp(-0.5 * ((nm - peak) / width) ** 2)


def curve(folder, name):
    """(wavelengths, emission) of one component: the measured curve when the
    folder has it, else the stand-in; the second value says which."""
    path = Path(folder) / f"{name}_em.csv" if folder else None
    if path is not None and path.is_file():
        return read_spectrum(path), True
    return stand_in(*(LIPOFUSCIN if name == "lipofuscin" else STAND_INS[name])), name == "lipofuscin"


def spectra_of(folder, names, edges):
    """Channels x K spectra, and channels x K of their derivatives by
    wavelength and of (wavelength - peak) times that (for the variability)."""
    columns, slopes, stretches = [], [], []
    centres = 0.5 * (edges[:-1] + edges[1:])
    for name in names:
        (nm, emission), _ = curve(folder, name)
        values = resample(nm, emission, edges, peak_one=False)
        top = values.max()
        # Derivative by wavelength of the band means: the curve moved half a nm each way.
        slope = (resample(nm + 0.5, emission, edges, peak_one=False)
                 - resample(nm - 0.5, emission, edges, peak_one=False)) / top
        peak = np.sum(centres * values) / np.sum(values)
        columns.append(values / top)
        slopes.append(slope)
        stretches.append((centres - peak) * slope)
    return np.stack(columns, axis=1), np.stack(slopes, axis=1), np.stack(stretches, axis=1)


def smooth_shares(rng, k, size, purity):
    """Smooth maps of the components' shares (height x width x k, summing to 1),
    with a 12 x 12 pure patch of each component (purity None) or pulled towards
    the even mix so that no pixel holds more than purity of one component."""
    fields = np.stack([gaussian_filter(rng.standard_normal((size, size)), 6.0) for _ in range(k)], axis=2)
    fields /= fields.std(axis=(0, 1))
    share = np.exp(3.0 * fields)
    share /= share.sum(axis=2, keepdims=True)
    if purity is None:
        per_row = max(1, (size - 8) // 16)
        for j in range(k):
            top, left = 4 + 16 * (j // per_row), 8 + 16 * (j % per_row)
            share[top : top + 12, left : left + 12, :] = np.eye(k)[j]
    else:
        p = (purity - 1.0 / k) / (1.0 - 1.0 / k)
        share = p * share + (1.0 - p) / k
    return share


def image_maps():
    """Maps of real microscope images that an offline package ships, each
    height x width in [0, 1]: scikit-image's immunohistochemistry section
    (haematoxylin and DAB stain densities), its retina photograph (red and
    green channels) and its cell. None when scikit-image is not installed."""
    try:
        from skimage import color, data
    except ImportError:
        return None
    maps = {}
    hed = color.rgb2hed(data.immunohistochemistry())
    maps["ihc haematoxylin"], maps["ihc DAB"] = hed[:, :, 0], hed[:, :, 2]
    retina = data.retina().astype(np.float64)
    maps["retina red"], maps["retina green"] = retina[200:1200, 200:1200, 0], retina[200:1200, 200:1200, 1]
    maps["cell"] = data.cell().astype(np.float64)
    for name, values in maps.items():
        low, high = np.percentile(values, [1, 99.5])
        maps[name] = np.clip((values - low) / (high - low), 0, 1)
    return maps


_MAPS = {}


def image_shares(rng, k, size):
    """Abundance shares from real images: k maps, each a window of one image
    brought to size x size. Returns (height x width x k, text naming them)."""
    if "maps" not in _MAPS:
        _MAPS["maps"] = image_maps()
    maps = _MAPS["maps"]
    names = sorted(maps)
    chosen = [names[i] for i in rng.permutation(len(names))[:k]]
    layers = []
    for name in chosen:
        values = maps[name]
        window = min(values.shape) // 2
        top = rng.integers(0, values.shape[0] - window + 1)
        left = rng.integers(0, values.shape[1] - window + 1)
        piece = values[top : top + window, left : left + window]
        layers.append(zoom(piece, size / window, order=1)[:size, :size])
    stack = np.stack(layers, axis=2)
    return stack, ", ".join(chosen)


def make(scenario, folder):
    """Fills in the cube, offset, spectra and abundances of the scenario (deterministic by its seed)."""
    s = scenario
    rng = np.random.default_rng(s.seed)
    edges = channel_edges(s.channels)
    spectra, slopes, stretches = spectra_of(folder, s.dyes, edges)
    size = s.size
    if s.image:
        amounts, _ = image_shares(rng, s.k, size)
        # Each map brings its own brightness; the brightest mix is scaled below.
        abundances = amounts
    else:
        share = smooth_shares(rng, s.k, size, s.purity)
        brightness = gaussian_filter(rng.standard_normal((size, size)), 10.0)
        brightness = (brightness - brightness.min()) / np.ptp(brightness)
        intensity = 0.25 + 0.75 * brightness
        intensity[-12:, :] = 0.0  # a dark strip: offset and noise only
        abundances = share * intensity[:, :, None]
    clean = abundances @ spectra.T
    abundances = abundances * (s.photons / clean.max())
    pixels = abundances.reshape(-1, s.k)
    clean = pixels @ spectra.T
    if s.shift_nm or s.stretch:
        # Each pixel's spectra moved by a smooth shift and widened or narrowed
        # a little, to first order in both (slopes hold -ds/dl).
        shift = np.stack([gaussian_filter(rng.standard_normal((size, size)), 4.0) for _ in range(s.k)], axis=2)
        shift = (shift / shift.std(axis=(0, 1))).reshape(-1, s.k) * s.shift_nm
        stretch = np.stack([gaussian_filter(rng.standard_normal((size, size)), 4.0) for _ in range(s.k)], axis=2)
        stretch = (stretch / stretch.std(axis=(0, 1))).reshape(-1, s.k) * s.stretch
        clean = clean - (pixels * shift) @ slopes.T - (pixels * stretch) @ stretches.T
        clean = np.clip(clean, 0, None)
    camera = CAMERAS[s.camera]
    photons = rng.poisson(clean).astype(np.float64)
    pattern = camera["offset"] + rng.normal(0.0, camera["pattern"], (size * size, 1))
    grey = camera["gain"] * (photons + rng.normal(0.0, camera["read_noise"], photons.shape)) + pattern
    top = 2 ** camera["bits"] - 1
    s.cube = np.clip(np.rint(grey), 0, top).astype(np.uint16).reshape(size, size, s.channels)
    s.offset = pattern.reshape(size, size)
    s.spectra = spectra
    s.abundances = abundances
    return s


def real_curves(folder):
    """Which of the named curves come from the folder (the rest are stand-ins)."""
    return sorted(n for n in [*STAND_INS, "lipofuscin"] if curve(folder, n)[1] and n != "lipofuscin")


def _draw(rng, family, index, seed, quick):
    """One scenario of a family: the family fixes what makes it hard, the
    rest (photons, channels, camera, purity) is drawn over the whole range."""
    photons = float(np.exp(rng.uniform(np.log(20), np.log(300))))
    channels = int(rng.choice([16, 24, 32, 48, 64, 96, 128, 200], p=[0.15, 0.1, 0.2, 0.15, 0.15, 0.1, 0.1, 0.05]))
    camera = str(rng.choice(list(CAMERAS)))
    purity = None if rng.random() < 0.5 else float(rng.uniform(0.5, 0.9))
    s = Scenario(family, index, seed, photons=photons, channels=channels, camera=camera, purity=purity)
    pick = lambda sets: list(sets[rng.integers(len(sets))])  # noqa: E731
    if family == "apart":
        s.dyes = pick(APART)
    elif family == "near peaks":
        s.dyes = pick(NEAR)
    elif family == "same peak":
        s.dyes = pick(SAME_PEAK)
    elif family == "autofluorescence":
        s.dyes = pick(APART + NEAR)[: int(rng.integers(1, 4))] + [str(rng.choice(AUTOFLUORESCENCE))]
    elif family == "no pure pixel":
        s.dyes = pick(APART + NEAR + SAME_PEAK)
        s.purity = float(rng.uniform(0.5, 0.9))
    elif family == "variability":
        s.dyes = pick(APART + NEAR)
        s.shift_nm = float(np.round(rng.uniform(0.5, 2.5), 1))
        s.stretch = float(np.round(rng.uniform(0.0, 0.03), 3))
    elif family == "dim, 16 channels":
        s.dyes = pick(NEAR + SAME_PEAK)
        s.channels = 16
        s.photons = float(rng.uniform(20, 60))
    elif family == "real image":
        s.dyes = pick(APART + NEAR + SAME_PEAK)[:3] if rng.random() < 0.7 else pick(APART)[:2] + ["riboflavin"]
        s.image = "scikit-image"
        s.purity = None
        s.shift_nm = 0.5
    elif family == "5 to 8 dyes":
        k = int(rng.integers(5, 9))
        s.dyes = [PALETTE[i] for i in sorted(rng.permutation(len(PALETTE))[:k])]
    if quick:
        s.size = 64
        s.channels = min(s.channels, 32)
    return s


def all_scenarios(seed=20, per_family=7, quick=False, families=None, have_images=True):
    """per_family scenarios of every family (the real-image one only when
    an offline image source is installed), each with its own seed."""
    result = []
    rng = np.random.default_rng(seed)
    for family in families or FAMILIES:
        if family == "real image" and not have_images:
            continue
        for index in range(per_family):
            result.append(_draw(rng, family, index + 1, seed * 1000 + len(result), quick))
    return result
