"""Pictures of a result or a stack: ``python3 -m tolvaran view RESULT``.

Reads the package's OME-TIFF and OME-Zarr results (and plain stacks) and
draws, into a folder: the composite of the components in colour, the spectra
against wavelength with each component's peak and the dye it matches, the
residual of the fit where the input stack is at hand, and each component
alone with a colour bar; images get a scale bar when the pixel size is known.
``--report`` adds ``report.html``, one page with the pictures and the
provenance record.
"""

from __future__ import annotations

import argparse
import dataclasses
import html
import json
import os
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np

# Okabe and Ito's colour-blind-safe colours, as tolvaran-view uses them.
COLOURS = ["#E69F00", "#56B4E9", "#009E73", "#F0E442", "#0072B2", "#D55E00", "#CC79A7", "#999999"]
#: Cosine similarity from which a component is named after a dye.
MATCH = 0.95

_UNITS_IN_UM = {"µm": 1.0, "um": 1.0, "micron": 1.0, "microns": 1.0, "\\u00B5m": 1.0, "nm": 1e-3, "mm": 1e3,
                "cm": 1e4, "m": 1e6, "pm": 1e-6}


@dataclasses.dataclass
class Picture:
    """What a result (or a stack) holds for the pictures."""

    path: Path
    kind: str  # "result" or "stack"
    planes: np.ndarray  # float, (T, Z, K, Y, X): components of a result, channels of a stack
    names: list
    spectra: np.ndarray | None  # channels x K
    wavelengths: np.ndarray | None
    pixel_size: tuple | None  # (x, y) in µm
    provenance: dict | None
    provenance_path: Path | None


def _local(tag: str) -> str:
    return tag.rsplit("}", 1)[-1]


def _ome_pixel_size(ome_xml: str | None):
    if not ome_xml:
        return None
    try:
        root = ET.fromstring(ome_xml)
    except ET.ParseError:
        return None
    for image in root:
        if _local(image.tag) != "Image":
            continue
        for pixels in image:
            if _local(pixels.tag) == "Pixels" and "PhysicalSizeX" in pixels.attrib:
                a = pixels.attrib
                x = float(a["PhysicalSizeX"]) * _UNITS_IN_UM.get(a.get("PhysicalSizeXUnit", "µm"), 1.0)
                y = float(a.get("PhysicalSizeY", a["PhysicalSizeX"])) * _UNITS_IN_UM.get(
                    a.get("PhysicalSizeYUnit", a.get("PhysicalSizeXUnit", "µm")), 1.0)
                return (x, y) if x > 0 and y > 0 else None
    return None


def pixel_size(path) -> tuple | None:
    """The pixel size (x, y) in µm of a TIFF, OME-TIFF or ImageJ stack, or None.

    Parameters
    ----------
    path : str or os.PathLike
        The file. OME ``PhysicalSizeX``/``PhysicalSizeY`` (with their units)
        count first, then ImageJ's calibration (resolution tags and unit).

    Returns
    -------
    tuple of float or None
        (x, y) in µm; None without a calibration or for a file that cannot be
        read.

    Raises
    ------
    TypeError
        For something that is no path.

    Examples
    --------
    >>> import numpy as np, tifffile, tempfile, pathlib
    >>> from tolvaran import view
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "s.tif"
    >>> tifffile.imwrite(path, np.zeros((4, 8, 8), np.uint16), imagej=True, resolution=(10, 10),
    ...                  metadata={"axes": "CYX", "unit": "um"})
    >>> view.pixel_size(path)
    (0.1, 0.1)
    """
    import tifffile

    try:
        with tifffile.TiffFile(os.fspath(path)) as tif:
            found = _ome_pixel_size(tif.ome_metadata) if tif.is_ome else None
            if found is None and tif.is_imagej:
                unit = (tif.imagej_metadata or {}).get("unit", "")
                tags = tif.pages[0].tags
                if unit in _UNITS_IN_UM and "XResolution" in tags:
                    xn, xd = tags["XResolution"].value
                    yn, yd = tags["YResolution"].value if "YResolution" in tags else (xn, xd)
                    if xn and yn:
                        found = (xd / xn * _UNITS_IN_UM[unit], yd / yn * _UNITS_IN_UM[unit])
            return found
    except (OSError, tifffile.TiffFileError, KeyError, ValueError):
        return None


def _provenance_for(path: Path):
    from . import io as stackio

    where = stackio.provenance_path(path)
    if where.is_file():
        try:
            return json.loads(where.read_text()), where
        except ValueError:
            return None, where
    return None, None


def load(path) -> Picture:
    """Reads a result (OME-TIFF or OME-Zarr) or a stack for the pictures.

    Parameters
    ----------
    path : str or os.PathLike
        A result of ``python3 -m tolvaran`` (``OUT.ome.tif``, ``OUT.zarr``) or a
        stack file.

    Returns
    -------
    Picture
        ``planes`` (T, Z, K, Y, X: the components of a result, the channels of a
        stack), ``names``, ``spectra``, ``wavelengths``, ``pixel_size`` (from
        the file, else from the result's input stack) and the provenance record.

    Raises
    ------
    tolvaran.io.StackError
        For a file that is neither a result nor a stack.
    OSError
        For a file that cannot be read.

    Examples
    --------
    >>> import numpy as np, tempfile, pathlib
    >>> from tolvaran import io, view
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> spectra = np.array([[1.0, 0.1], [0.4, 0.5], [0.1, 1.0]])  # 3 channels, 2 components
    >>> record = {"spectra": spectra.tolist(), "wavelengths": [500.0, 550.0, 600.0]}
    >>> io.write_result(folder / "r.ome.tif", np.ones((1, 1, 8, 10, 2)), ["500 nm", "600 nm"], "", record,
    ...                 [500.0, 600.0])
    >>> picture = view.load(folder / "r.ome.tif")
    >>> picture.kind, picture.planes.shape, picture.names
    ('result', (1, 1, 2, 8, 10), ['500 nm', '600 nm'])
    """
    from . import io as stackio

    path = Path(path)
    if path.is_dir():
        return _load_zarr(path)
    try:
        result = stackio.read_result(path)
    except (stackio.StackError, StopIteration, ValueError, KeyError):
        result = None
    if result is not None and "spectra" in result.record:
        planes = result.abundances.astype(np.float64)
        axes = result.axes
        # (T, Z, K, Y, X) whatever the file kept.
        for axis in "TZ":
            if axis not in axes:
                planes = planes[np.newaxis] if axis == "T" else planes[:, np.newaxis]
                axes = axis + axes if axis == "T" else axes[0] + "Z" + axes[1:]
        provenance, where = _provenance_for(path)
        size = pixel_size(path)
        if size is None and _input_path(provenance):
            size = pixel_size(_input_path(provenance))
        return Picture(path, "result", planes, list(result.names), result.spectra, result.wavelengths, size,
                       provenance, where)
    stack = stackio.read_stack(path)
    data = stack.data.astype(np.float64)  # (T, Z, Y, X, C)
    planes = np.moveaxis(data, -1, 2)
    names = [f"{w:g} nm" for w in stack.wavelengths] if stack.wavelengths is not None else [
        f"channel {c + 1}" for c in range(stack.channels)]
    return Picture(path, "stack", planes, names, None, stack.wavelengths, pixel_size(path), None, None)


def _load_zarr(path: Path) -> Picture:
    import zarr

    group = zarr.open_group(os.fspath(path), mode="r")
    attrs = dict(group.attrs)
    record = attrs.get("tolvaran", {})
    image = np.asarray(group["0"], dtype=np.float64)
    while image.ndim < 5:
        image = image[np.newaxis]
    names = [c.get("label", f"component {i + 1}") for i, c in enumerate(attrs.get("omero", {}).get("channels", []))]
    spectra = np.asarray(group["spectra"]) if "spectra" in group else (
        np.asarray(record["spectra"]) if "spectra" in record else None)
    size = None
    for scale in attrs.get("multiscales", [{}])[0].get("datasets", [{}])[0].get("coordinateTransformations", []):
        if scale.get("type") == "scale" and len(scale.get("scale", [])) >= 2:
            axes = attrs["multiscales"][0].get("axes", [])
            units = [a.get("unit") for a in axes[-2:]] if len(axes) >= 2 else [None, None]
            if all(u in _UNITS_IN_UM for u in units):
                y, x = scale["scale"][-2:]
                size = (x * _UNITS_IN_UM[units[1]], y * _UNITS_IN_UM[units[0]])
    wavelengths = record.get("wavelengths")
    k = image.shape[2]
    return Picture(path, "result", image, names if len(names) == k else [f"component {i + 1}" for i in range(k)],
                   spectra, None if wavelengths is None else np.asarray(wavelengths, np.float64), size, record or None,
                   None)


def dye_matches(spectra, wavelengths, dyes_folder) -> list:
    """The dye each component matches among reference spectra.

    Parameters
    ----------
    spectra : numpy.ndarray or None
        Channels x K.
    wavelengths : numpy.ndarray or None
        The channels' wavelengths in nm; without them nothing matches.
    dyes_folder : str or os.PathLike or None
        A folder of reference spectra (CSV as for ``solve``); files that cannot
        be read are passed over.

    Returns
    -------
    list
        Per component ``(name, cosine)`` of the best reference whose cosine
        similarity is at least :data:`MATCH`, else None.

    Raises
    ------
    OSError
        For a folder that cannot be listed.

    Examples
    --------
    >>> import numpy as np, tempfile, pathlib
    >>> from tolvaran import view
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> _ = (folder / "green.csv").write_text("490,0\\n500,1\\n550,0.4\\n600,0.1\\n610,0\\n")
    >>> spectra = np.array([[1.0, 0.1], [0.4, 0.5], [0.1, 1.0]])
    >>> first, second = view.dye_matches(spectra, np.array([500.0, 550.0, 600.0]), folder)
    >>> first[0], round(first[1], 3), second
    ('green', 0.951, None)
    """
    from . import references

    if spectra is None or dyes_folder is None or wavelengths is None:
        return [None] * (0 if spectra is None else spectra.shape[1])
    refs = []
    for csv in sorted(Path(dyes_folder).glob("*.csv")):
        try:
            ref = references.read_reference(csv)
            refs.append((csv.stem, references.spectra_for([ref], wavelengths, len(wavelengths))[:, 0]))
        except (references.ReferenceError, ValueError):
            continue
    out = []
    for k in range(spectra.shape[1]):
        s = spectra[:, k]
        best = None
        for name, r in refs:
            denominator = np.linalg.norm(s) * np.linalg.norm(r)
            cosine = float(s @ r / denominator) if denominator > 0 else 0.0
            if cosine >= MATCH and (best is None or cosine > best[1]):
                best = (name, cosine)
        out.append(best)
    return out


def legend(picture: Picture, matches) -> list:
    """One line per component: its name, its peak and the dye it matches.

    Parameters
    ----------
    picture : Picture
        What :func:`load` read.
    matches : list
        What :func:`dye_matches` found (or empty).

    Returns
    -------
    list of str

    Raises
    ------
    IndexError
        For fewer matches than components.

    Examples
    --------
    >>> import numpy as np, tempfile, pathlib
    >>> from tolvaran import io, view
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> spectra = np.array([[1.0, 0.1], [0.4, 0.5], [0.1, 1.0]])  # 3 channels, 2 components
    >>> record = {"spectra": spectra.tolist(), "wavelengths": [500.0, 550.0, 600.0]}
    >>> io.write_result(folder / "r.ome.tif", np.ones((1, 1, 8, 10, 2)), ["500 nm", "600 nm"], "", record,
    ...                 [500.0, 600.0])
    >>> view.legend(view.load(folder / "r.ome.tif"), [None, ("red-dye", 0.987)])
    ['500 nm', '600 nm ~ red-dye (cosine 0.987)']
    """
    lines = []
    for k, name in enumerate(picture.names):
        text = name
        if picture.spectra is not None:
            peak = int(np.argmax(picture.spectra[:, k]))
            where = f"{picture.wavelengths[peak]:g} nm" if picture.wavelengths is not None else f"channel {peak + 1}"
            if where not in name:
                text += f", peak {where}"
        if matches and matches[k] is not None:
            text += f" ~ {matches[k][0]} (cosine {matches[k][1]:.3f})"
        lines.append(text)
    return lines


def _scale_bar(ax, picture: Picture, width: int, colour="white"):
    if picture.pixel_size is None:
        return None
    size = picture.pixel_size[0]
    target = width * size / 5
    exponent = np.floor(np.log10(target))
    length = max(m * 10 ** exponent for m in (1, 2, 5) if m * 10 ** exponent <= target)
    pixels = length / size
    label = f"{length:g} µm" if length >= 1 else f"{length * 1000:g} nm"
    x0 = width * 0.95 - pixels
    y = ax.get_ylim()[0] * 0.95
    ax.plot([x0, x0 + pixels], [y, y], color=colour, linewidth=4, solid_capstyle="butt")
    ax.text(x0 + pixels / 2, y - width * 0.02, label, color=colour, ha="center", va="bottom", fontsize=9)
    return label


def _stretch(image):
    low, high = np.percentile(image, [0.5, 99.5])
    if high <= low:
        high = low + 1
    return np.clip((image - low) / (high - low), 0, 1)


def draw(picture: Picture, out, plane=None, dyes=None, report=False) -> list:
    """Draws the pictures of one plane into a folder.

    Parameters
    ----------
    picture : Picture
        What :func:`load` read.
    out : str or os.PathLike
        The folder (made if missing).
    plane : tuple of int, optional
        (t, z) of the plane; default the brightest.
    dyes : str or os.PathLike, optional
        A folder of reference spectra to name the components after.
    report : bool
        Also write ``report.html`` (:func:`write_report`).

    Returns
    -------
    list of pathlib.Path
        The files made: ``composite.png``, ``component-<k>.png``,
        ``spectra.png``, ``residual.png`` (when the input is at hand) for a
        result; ``sum.png`` and ``spectra.png`` for a stack; then the report.

    Raises
    ------
    ValueError
        For a plane outside the result's planes.
    OSError
        When a file cannot be written.

    Examples
    --------
    >>> import numpy as np, tempfile, pathlib
    >>> from tolvaran import io, view
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> spectra = np.array([[1.0, 0.1], [0.4, 0.5], [0.1, 1.0]])  # 3 channels, 2 components
    >>> record = {"spectra": spectra.tolist(), "wavelengths": [500.0, 550.0, 600.0]}
    >>> io.write_result(folder / "r.ome.tif", np.ones((1, 1, 8, 10, 2)), ["500 nm", "600 nm"], "", record,
    ...                 [500.0, 600.0])
    >>> made = view.draw(view.load(folder / "r.ome.tif"), folder / "pictures", report=True)
    >>> [path.name for path in made]
    ['composite.png', 'component-1.png', 'component-2.png', 'spectra.png', 'report.html']
    """
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.colors
    import matplotlib.pyplot as plt

    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    t_count, z_count = picture.planes.shape[:2]
    if plane is None:
        # The brightest plane: the most signal to look at.
        t, z = np.unravel_index(np.argmax(picture.planes.sum(axis=(2, 3, 4))), (t_count, z_count))
    else:
        t, z = plane
        if not (0 <= t < t_count and 0 <= z < z_count):
            raise ValueError(f"plane t={t} z={z} is outside the {t_count} x {z_count} planes")
    image = picture.planes[t, z]  # (K, Y, X)
    k, height, width = image.shape
    where = "" if t_count * z_count == 1 else f" (plane t={t} z={z})"
    matches = dye_matches(picture.spectra, picture.wavelengths, dyes)
    labels = legend(picture, matches)
    made = []
    figure_width = 7.0
    aspect = height / width

    if picture.kind == "stack":
        # A stack: the sum over the channels and the mean spectrum of its brightest pixels.
        total = image.sum(axis=0)
        fig, ax = plt.subplots(figsize=(figure_width, figure_width * aspect + 0.6))
        shown = ax.imshow(total, cmap="gray")
        fig.colorbar(shown, ax=ax, label="sum over the channels")
        ax.set_title(f"{picture.path.name}{where}: sum of {k} channels")
        ax.set_axis_off()
        _scale_bar(ax, picture, width)
        made.append(_save(fig, out / "sum.png"))
        bright = total >= np.percentile(total, 99)
        mean = image[:, bright].mean(axis=1)
        fig, ax = plt.subplots(figsize=(figure_width, 3.5))
        x = picture.wavelengths if picture.wavelengths is not None else np.arange(1, k + 1)
        ax.plot(x, mean, color="black")
        ax.set_xlabel("wavelength (nm)" if picture.wavelengths is not None else "channel")
        ax.set_ylabel("mean of the brightest 1 %")
        ax.set_title("spectrum of the brightest pixels")
        made.append(_save(fig, out / "spectra.png"))
    else:
        colours = [matplotlib.colors.to_rgb(COLOURS[i % len(COLOURS)]) for i in range(k)]
        composite = np.zeros((height, width, 3))
        for i in range(k):
            composite += _stretch(image[i])[..., np.newaxis] * np.asarray(colours[i])
        fig, ax = plt.subplots(figsize=(figure_width, figure_width * aspect + 0.3 * k + 0.5))
        ax.imshow(np.clip(composite, 0, 1), interpolation="nearest")
        ax.set_axis_off()
        ax.set_title(f"{picture.path.name}{where}")
        _scale_bar(ax, picture, width)
        handles = [matplotlib.patches.Patch(color=colours[i], label=labels[i]) for i in range(k)]
        ax.legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, -0.02), ncol=1, frameon=False)
        made.append(_save(fig, out / "composite.png"))

        for i in range(k):
            fig, ax = plt.subplots(figsize=(figure_width, figure_width * aspect + 0.6))
            shown = ax.imshow(image[i], cmap="viridis", interpolation="nearest")
            fig.colorbar(shown, ax=ax, label="abundance (grey value at the peak)")
            ax.set_title(labels[i])
            ax.set_axis_off()
            _scale_bar(ax, picture, width)
            made.append(_save(fig, out / f"component-{i + 1}.png"))

        if picture.spectra is not None:
            fig, ax = plt.subplots(figsize=(figure_width, 3.8))
            x = picture.wavelengths if picture.wavelengths is not None else np.arange(1, picture.spectra.shape[0] + 1)
            for i in range(k):
                ax.plot(x, picture.spectra[:, i], color=colours[i], label=labels[i], linewidth=2)
            ax.set_xlabel("wavelength (nm)" if picture.wavelengths is not None else "channel")
            ax.set_ylabel("emission (peak 1)")
            ax.set_title("component spectra")
            ax.legend(fontsize=8)
            ax.grid(alpha=0.3)
            made.append(_save(fig, out / "spectra.png"))

        residual = _residual(picture, t, z, image)
        if residual is not None:
            fig, ax = plt.subplots(figsize=(figure_width, figure_width * aspect + 0.6))
            top = float(np.percentile(residual, 99.5)) or 1.0
            shown = ax.imshow(residual, cmap="viridis", vmin=0, vmax=top, interpolation="nearest")
            fig.colorbar(shown, ax=ax, label="|stack - spectra x abundances| / |stack|")
            # The background is mostly noise, which no component explains: the median where they are.
            amount = np.linalg.norm(image, axis=0)
            bright = amount > 0.1 * amount.max()
            typical = float(np.median(residual[bright])) if bright.any() else float(np.median(residual))
            ax.set_title(f"relative residual{where}: median {typical:.3f} on the components")
            ax.set_axis_off()
            _scale_bar(ax, picture, width)
            made.append(_save(fig, out / "residual.png"))
    if report:
        made.append(write_report(picture, out, made, labels, (t, z)))
    return made


def _input_path(provenance):
    """The input stack a provenance record names (a dict with its checksum, or only the path)."""
    given = (provenance or {}).get("input")
    return given.get("path") if isinstance(given, dict) else given


def _residual(picture: Picture, t, z, image):
    """The fit's relative residual on the input stack's plane, when the input is at hand and fits."""
    from . import io as stackio

    source = _input_path(picture.provenance)
    if picture.spectra is None or not source or not Path(source).is_file():
        return None
    parameters = (picture.provenance or {}).get("parameters", {})
    try:
        if parameters.get("raw"):
            w, h, c = (int(v) for v in str(parameters["raw"]).lower().split("x"))
            stack = stackio.read_raw(source, w, h, c)
        else:
            stack = stackio.read_stack(source)
    except (stackio.StackError, OSError, ValueError):
        return None
    if stack.data.shape[:2] != picture.planes.shape[:2] or stack.data.shape[2:4] != image.shape[1:]:
        return None
    cube = stack.data[t, z].astype(np.float64)  # (Y, X, C)
    spectra = picture.spectra
    if spectra.shape[0] != cube.shape[-1]:
        return None
    per_plane = (picture.provenance or {}).get("spectra")
    if per_plane and isinstance(per_plane[0][0], list):
        spectra = np.asarray(per_plane[t * picture.planes.shape[1] + z], np.float64)
    model = np.moveaxis(image, 0, -1) @ spectra.T
    norm = np.linalg.norm(cube, axis=-1)
    return np.where(norm > 0, np.linalg.norm(cube - model, axis=-1) / np.where(norm > 0, norm, 1), 0.0)


def _save(fig, path: Path) -> Path:
    import matplotlib.pyplot as plt

    fig.savefig(path, dpi=100, bbox_inches="tight")
    plt.close(fig)
    return path


def write_report(picture: Picture, out: Path, made, labels, plane) -> Path:
    """``report.html``: the pictures, the legend, the files and the provenance record on one page.

    Parameters
    ----------
    picture : Picture
        What :func:`load` read.
    out : pathlib.Path
        The folder of the pictures; the page goes there.
    made : list of pathlib.Path
        The pictures to show.
    labels : list of str
        The legend (:func:`legend`).
    plane : tuple of int
        (t, z) of the pictures' plane.

    Returns
    -------
    pathlib.Path
        The page.

    Raises
    ------
    OSError
        When the page cannot be written.

    Examples
    --------
    >>> import numpy as np, tempfile, pathlib
    >>> from tolvaran import io, view
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> spectra = np.array([[1.0, 0.1], [0.4, 0.5], [0.1, 1.0]])  # 3 channels, 2 components
    >>> record = {"spectra": spectra.tolist(), "wavelengths": [500.0, 550.0, 600.0]}
    >>> io.write_result(folder / "r.ome.tif", np.ones((1, 1, 8, 10, 2)), ["500 nm", "600 nm"], "", record,
    ...                 [500.0, 600.0])
    >>> page = view.write_report(view.load(folder / "r.ome.tif"), folder, [], ["500 nm", "600 nm"], (0, 0))
    >>> "<li>600 nm</li>" in page.read_text()
    True
    """
    def link(target):
        target = Path(target)
        try:
            href = os.path.relpath(target, out)
        except ValueError:
            href = target.as_uri()
        return f'<a href="{html.escape(href)}">{html.escape(str(target))}</a>'

    title = f"tolvaran: {picture.path.name}"
    rows = "".join(f"<li>{html.escape(text)}</li>" for text in labels)
    figures = "".join(
        f'<figure><img src="{html.escape(p.name)}" alt="{html.escape(p.stem)}"><figcaption>{html.escape(p.stem)}'
        "</figcaption></figure>" for p in made)
    files = [f"<li>{'result' if picture.kind == 'result' else 'stack'}: {link(picture.path)}</li>"]
    if picture.provenance_path is not None:
        files.append(f"<li>provenance record: {link(picture.provenance_path)}</li>")
    source = _input_path(picture.provenance)
    if source:
        files.append(f"<li>input stack: {link(source)}</li>")
    build = (picture.provenance or {}).get("build") or (picture.provenance or {}).get("tolvaran", "")
    size = ("unknown" if picture.pixel_size is None
            else f"{picture.pixel_size[0]:g} x {picture.pixel_size[1]:g} µm")
    record = html.escape(json.dumps(picture.provenance, indent=2)) if picture.provenance else "none"
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{html.escape(title)}</title>
<style>body{{font-family:sans-serif;max-width:1100px;margin:1em auto;padding:0 1em}}
figure{{display:inline-block;margin:0.5em;vertical-align:top}} img{{max-width:520px}}
pre{{background:#f4f4f4;padding:0.5em;max-height:30em;overflow:auto;font-size:80%}}</style></head>
<body>
<h1>{html.escape(title)}</h1>
<p>Plane t={plane[0]} z={plane[1]} of {picture.planes.shape[0]} x {picture.planes.shape[1]};
{picture.planes.shape[4]} x {picture.planes.shape[3]} pixels; pixel size {html.escape(size)};
built by {html.escape(str(build) or "unknown")}.</p>
<h2>Components</h2><ol id="legend">{rows}</ol>
<h2>Pictures</h2>{figures}
<h2>Files</h2><ul id="files">{''.join(files)}</ul>
<h2>Provenance</h2><pre id="provenance">{record}</pre>
<script>
// A picture that did not load is named on the page instead of a blank space.
window.addEventListener("load", () => {{
  const images = [...document.images];
  const missing = images.filter(image => !(image.complete && image.naturalWidth > 0));
  for (const image of missing) {{
    const note = document.createElement("span");
    note.className = "missing";
    note.textContent = "picture missing: " + image.getAttribute("src");
    image.after(note);
  }}
  document.body.dataset.pictures = (images.length - missing.length) + " of " + images.length;
}});
</script>
</body></html>
"""
    path = out / "report.html"
    path.write_text(page, encoding="utf-8")
    return path


def _default_folder(path: Path) -> Path:
    """OUT.ome.tif, OUT.tif, OUT.zarr -> OUT.view beside it."""
    name = path.name
    for suffix in (".ome.tiff", ".ome.tif", ".tiff", ".tif", ".zarr", ".raw"):
        if name.lower().endswith(suffix):
            name = name[: -len(suffix)]
            break
    return path.with_name(name + ".view")


def main(argv=None) -> int:
    """``python3 -m tolvaran view``: the command line.

    Parameters
    ----------
    argv : list of str, optional
        The arguments (default ``sys.argv[1:]``): the input, ``--out``,
        ``--plane T,Z``, ``--dyes`` and ``--report``.

    Returns
    -------
    int
        0, or 1 after one line ``tolvaran view: error: ...`` on standard error.

    Raises
    ------
    SystemExit
        For a command line argparse refuses (status 2).

    Examples
    --------
    >>> from tolvaran import view
    >>> view.main(["/no/such/result.ome.tif"])
    1
    """
    parser = argparse.ArgumentParser(
        prog="python3 -m tolvaran view",
        description="Pictures of a tolvaran result (OME-TIFF, OME-Zarr) or of a stack.")
    parser.add_argument("input", help="a result of python3 -m tolvaran (OUT.ome.tif, OUT.zarr) or a stack file")
    parser.add_argument("--out", help="folder for the pictures (default: beside the input, INPUT.view)")
    parser.add_argument("--plane", help="T,Z of the plane to draw (default: the brightest)")
    parser.add_argument("--dyes", help="folder of reference spectra (CSV) to name the components after")
    parser.add_argument("--report", action="store_true", help="also write report.html with the provenance")
    args = parser.parse_args(argv)
    try:
        picture = load(args.input)
        plane = None
        if args.plane:
            t, z = (int(v) for v in args.plane.split(","))
            plane = (t, z)
        out = Path(args.out) if args.out else _default_folder(Path(args.input))
        made = draw(picture, out, plane, args.dyes, args.report)
    except (OSError, ValueError) as error:
        print(f"tolvaran view: error: {error}", file=sys.stderr)
        return 1
    for path in made:
        print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
