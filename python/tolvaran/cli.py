"""python3 -m tolvaran: unmix lambda stack files (TIFF, ImageJ, OME-TIFF, raw).

    python3 -m tolvaran unmix IN --components K --method nnls --out OUT.ome.tif
    python3 -m tolvaran solve IN --spectra REF.csv [REF2.csv ...] --out OUT.ome.tif
    python3 -m tolvaran unmix IN.zarr --out OUT.zarr --local-workers N --memory-limit 2GiB
    python3 -m tolvaran unmix FOLDER --out RESULTS --components K

The result is an OME-TIFF of float32 abundances, one channel per component,
with a provenance record OUT.provenance.json beside it. A folder of stacks
gives RESULTS/NAME.ome.tif for each. A run replaces only its own earlier
results, each whole or not at all.
"""

from __future__ import annotations

import argparse
import copy
import datetime
import json
import logging
import math
import os
import stat
import platform
import re
import sys
import time

import numpy as np

import tolvaran

from . import io as stackio
from . import references

# "svd" is what the usage text of Tolvaran calls method 1.
METHOD_CHOICES = {**tolvaran.METHODS, "svd": 1, "0": 0, "1": 1, "2": 2, "3": 3}
STACK_SUFFIXES = (".ome.tiff", ".ome.tif", ".tiff", ".tif")
RESULT_SUFFIXES = (".ome.tif", ".ome.tiff", ".tif", ".tiff")


class UserError(Exception):
    """A mistake of the caller's or of the input: one line, no traceback."""


def main(argv=None) -> int:
    """``python3 -m tolvaran``: the stack command line.

    Parameters
    ----------
    argv : list of str, optional
        The arguments (default ``sys.argv[1:]``): ``unmix IN --out OUT ...`` or
        ``solve IN --spectra CSV... --out OUT ...``; ``IN`` a stack file, an
        OME-Zarr image (on a Dask cluster) or a folder of stacks.

    Returns
    -------
    int
        0, or 1 after one line ``tolvaran: error: ...`` on standard error, or
        130 when interrupted (Ctrl-C).

    Raises
    ------
    SystemExit
        For a command line argparse refuses (status 2) and for ``--version``.

    Examples
    --------
    >>> from tolvaran import cli
    >>> cli.main(["unmix", "/no/such/stack.tif", "--out", "/tmp/out.ome.tif"])
    1
    """
    # tifffile logs what it makes of a damaged file; the one error line says it.
    logging.getLogger("tifffile").setLevel(logging.CRITICAL)
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except (UserError, stackio.StackError, references.ReferenceSpectrumError, ValueError, OSError) as error:
        print(f"tolvaran: error: {_error_text(error)}", file=sys.stderr)
        return 1
    except MemoryError:
        print("tolvaran: error: out of memory", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


def _error_text(error) -> str:
    if isinstance(error, OSError) and not isinstance(error, UserError):
        where = f"{error.filename}: " if error.filename else ""
        text = f"{where}{error.strerror or error}"
    else:
        text = str(error)
    # One line, whatever a file name holds.
    return " ".join(text.encode("utf-8", "surrogateescape").decode("utf-8", "replace").split())


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python3 -m tolvaran", description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", action="version", version=f"tolvaran {tolvaran.__version__} (build {tolvaran.__build__})")
    commands = parser.add_subparsers(dest="command", required=True, metavar="{unmix,solve}")

    def common(sub):
        sub.add_argument("input", metavar="IN", help="TIFF, ImageJ hyperstack, OME-TIFF or (with --raw) raw cube")
        sub.add_argument("--out", required=True, metavar="OUT.ome.tif", help="the OME-TIFF to write")
        sub.add_argument("--method", default="nnls", type=str.lower, choices=list(METHOD_CHOICES),
                         help="abundance method (default nnls)")
        sub.add_argument("--max-grey", type=_int_or_auto, default="auto",
                         help="top of the grey scale, or auto: 4096, 16384 or 65536 from the data (default auto)")
        sub.add_argument("--gaussian", type=float, default=0.0, help="Gaussian smoothing, pixels (default 0: none)")
        sub.add_argument("--spectral-filter", type=int, default=1,
                         help="spectral filter side (default 1: none; smoothing above 2)")
        sub.add_argument("--series", type=int, default=0, help="image series of the file (default 0)")
        sub.add_argument("--raw", metavar="WxHxC", help="read IN as raw 16-bit cubes of this size")
        sub.add_argument("--wavelengths", metavar="START:STEP|W1,W2,...",
                         help="the channels' wavelengths in nm, when the file does not carry them")
        sub.add_argument("--quiet", action="store_true", help="print nothing but errors")
        camera = sub.add_argument_group("the detector")
        camera.add_argument("--offset", type=_offset, default="auto", metavar="COUNTS|C1,C2,...|auto|none",
                            help="the camera's offset, taken away before anything else (default auto: from the "
                                 "darkest pixels, only where a pedestal is seen)")
        camera.add_argument("--dark", metavar="FILE", help="a dark frame (TIFF, one plane or the stack's channels) "
                                                           "taken away in place of --offset")
        camera.add_argument("--gain", type=_float_or_auto, default="auto",
                            help="counts per photon, or auto: from the data's noise (default auto)")

    unmix = commands.add_parser("unmix", help="find the spectra and solve every plane for them")
    common(unmix)
    unmix.add_argument("--components", type=_int_or_auto, default=2,
                       help="2 to 4 (fixed search), 5 to 8 (refined search), 0 to estimate, or auto: the refined "
                            "count, 2 to 8 (default 2)")
    unmix.add_argument("--threshold", type=_float_or_auto, default=0.1,
                       help="ignore threshold, or auto: chosen from the data (default 0.1)")
    unmix.add_argument("--refine", action="store_true",
                       help="refine the fixed search's spectra on the whole plane (diagnostics in the provenance)")
    unmix.add_argument("--plane", metavar="N|T,Z",
                       help="the plane to search (default: the brightest); N counts from 0, time outermost")
    unmix.add_argument("--per-plane", action="store_true", help="search every plane for spectra of its own")
    unmix.add_argument("--spectra", nargs="+", metavar="REF.csv",
                       help="known spectra held fixed beside --free components found blind")
    unmix.add_argument("--free", type=int, default=0, metavar="N", help="components to find beside --spectra")
    unmix.add_argument("--library", metavar="DIR",
                       help="a folder of spectra CSVs: each found component is named after its closest one")
    cluster = unmix.add_argument_group("OME-Zarr on a Dask cluster (IN.zarr --out OUT.zarr)")
    cluster.add_argument("--scheduler", metavar="ADDRESS", help="the scheduler of a running cluster")
    cluster.add_argument("--local-workers", type=int, metavar="N", help="start a local cluster of N worker processes")
    cluster.add_argument("--memory-limit", metavar="SIZE", help="each local worker's memory limit, e.g. 2GiB")
    cluster.add_argument("--chunk", type=int, metavar="PIXELS", help="chunk side (default: the input's chunks)")
    cluster.add_argument("--search-pixels", type=int, metavar="N",
                         help="the most pixels the search samples, 0 for no bound (default: 2^25 samples over the "
                              "channels, 1048576 pixels for 32 channels: the calling process stays under 1 GiB)")
    cluster.add_argument("--worker-wait", type=float, default=30.0, metavar="SECONDS",
                         help="how long to wait for the scheduler to answer, for the cluster's first worker, "
                              "and for a worker when all have left during the run (default 30)")
    unmix.set_defaults(run=_run_unmix)

    solve = commands.add_parser("solve", help="solve every plane for known spectra")
    common(solve)
    solve.add_argument("--spectra", nargs="+", required=True, metavar="REF.csv",
                       help="reference spectra: (wavelength, intensity) rows, one file per component")
    solve.set_defaults(run=_run_solve)
    return parser


def _int_or_auto(text):
    return "auto" if text.strip().lower() == "auto" else int(text)


def _float_or_auto(text):
    return "auto" if text.strip().lower() == "auto" else float(text)


def _offset(text):
    word = text.strip().lower()
    if word in ("auto", "none"):
        return None if word == "none" else "auto"
    values = [float(v) for v in text.split(",")]
    return values[0] if len(values) == 1 else values


def _detector(args, stack):
    """(offset, gain) for the package's calls, the dark frame read as (Y, X) or (Y, X, C)."""
    if not args.dark:
        offset = args.offset
        if isinstance(offset, list) and len(offset) != stack.channels:
            raise UserError(f"--offset gives {len(offset)} values for {stack.channels} channels")
        return offset, args.gain
    dark = stackio.read_stack(args.dark).data if not args.dark.lower().endswith(".npy") else np.load(args.dark)
    dark = np.asarray(dark)
    if dark.ndim == 5:
        if dark.shape[2:4] != stack.data.shape[2:4]:
            raise UserError(f"--dark {args.dark}: {dark.shape[3]} x {dark.shape[2]} pixels, the stack "
                            f"{stack.data.shape[3]} x {stack.data.shape[2]}")
        dark = dark.reshape(-1, *dark.shape[2:]).mean(axis=0)  # several dark planes: their mean
        if dark.shape[-1] == 1:
            dark = dark[..., 0]
    if dark.shape not in (stack.data.shape[2:4], stack.data.shape[2:]):
        raise UserError(f"--dark {args.dark}: shape {dark.shape} fits neither the image {stack.data.shape[2:4]} "
                        f"nor the stack's planes {stack.data.shape[2:]}")
    return dark, args.gain


def _max_grey(args, stack):
    if args.max_grey != "auto":
        return args.max_grey
    from . import camera

    return camera.auto_max_grey(stack.data)[0]


def _refined(args) -> bool:
    return args.refine or args.components == "auto" or args.threshold == "auto"


def _note(text: str, quiet: bool) -> None:
    if not quiet:
        print(f"tolvaran: note: {text}", file=sys.stderr)


def _check_options(args) -> None:
    """What the engine would take but no run can mean, refused before any work."""
    for name in ("gaussian", "threshold"):
        value = getattr(args, name, None)
        if isinstance(value, float) and not math.isfinite(value):
            raise UserError(f"--{name.replace('_', '-')} {value}: give a finite number")
    if args.gaussian < 0:
        raise UserError(f"--gaussian {args.gaussian:g}: give 0 (none) or a positive width in pixels")


def _check_target(out: str, target: str, inputs, own, what: str) -> None:
    """Refuses to replace anything but an earlier result of ours: an input,
    a link, a folder, a device, or someone else's file."""
    if os.path.lexists(target):
        for name, path in inputs:
            if os.path.exists(path) and os.path.exists(target) and os.path.samefile(path, target):
                where = "" if target == out else f": its {what} {target}"
                raise UserError(f"--out {out}{where} is {name} itself")
        if os.path.islink(target):
            raise UserError(f"--out {out}: {target} is a symbolic link; tolvaran replaces only its own earlier"
                            " results, so give the real name")
        if not stat.S_ISREG(os.stat(target).st_mode):
            raise UserError(f"--out {out}: {target} is not a regular file (a folder or a device); choose a file name")
        if not own(target):
            raise UserError(f"--out {out}: {target} exists and is not a tolvaran {what}; remove it or choose"
                            " another name")


def _zarr_in_memory_note(args, options) -> None:
    """Says that the store is read into this process, or refuses when it cannot fit (before any of it is read)."""
    from . import zarr_planes

    need, available = zarr_planes.memory_needed(args.input, args.components), zarr_planes.available_memory()
    if need and available and need > available:
        raise UserError(f"whole planes are needed for {', '.join(options)}: {args.input} would take about "
                        f"{need / 2**30:.1f} GiB here, and {available / 2**30:.1f} GiB are available; the cluster run "
                        "takes none of these options yet, so unmix fewer planes or on a larger machine")
    size = f" (about {need / 2**30:.1f} GiB)" if need >= 2**30 else f" (about {-(-need // 2**20)} MiB)" if need else ""
    cluster = "; --scheduler, --local-workers and --chunk are not used" if (
        args.scheduler or args.local_workers or args.chunk) else ""
    _note(f"whole planes are needed for {', '.join(options)}: {args.input} is read into this process{size} and "
          f"unmixed here as a stack is, not on a cluster{cluster}", args.quiet)


def _check_outputs(args, inputs) -> None:
    if getattr(args, "zarr", False):
        from . import ome_zarr

        for name, path in inputs[1:]:
            if os.path.lexists(args.out) and os.path.exists(path) and os.path.samefile(path, args.out):
                raise UserError(f"--out {args.out} is {name} itself")
        ome_zarr.check_output(args.input, args.out)
        return
    # The output's checks come first: a long run must not end on a typing mistake.
    if not args.out.lower().endswith(RESULT_SUFFIXES):
        raise UserError(f"--out {args.out}: the result is an OME-TIFF; give a name ending in .ome.tif")
    folder = os.path.dirname(os.path.abspath(args.out))
    if not os.path.isdir(folder):
        raise UserError(f"--out {args.out}: no folder {folder}")
    _check_target(args.out, args.out, inputs, stackio.is_own_result, "result")
    provenance = os.fspath(stackio.provenance_path(args.out))
    _check_target(args.out, provenance, inputs, stackio.is_own_provenance, "provenance record")
    residual = os.fspath(stackio.residual_path(args.out))
    _check_target(args.out, residual, inputs, stackio.is_own_residual, "residual image")


def _read(args) -> stackio.Stack:
    if args.raw:
        match = re.fullmatch(r"\s*(\d+)\s*[x,]\s*(\d+)\s*[x,]\s*(\d+)\s*", args.raw)
        if not match:
            raise UserError(f"--raw {args.raw}: expected WIDTHxHEIGHTxCHANNELS, for example 512x512x32")
        width, height, channels = (int(v) for v in match.groups())
        stack = stackio.read_raw(args.input, width, height, channels)
    elif getattr(args, "zarr", False):
        from . import zarr_planes

        _zarr_in_memory_note(args, args.zarr)  # once the outputs are checked
        stack = zarr_planes.read_stack(args.input)
    elif args.input.lower().endswith(".raw"):
        raise UserError(f"{args.input}: a raw cube needs its size: --raw WIDTHxHEIGHTxCHANNELS")
    else:
        stack = stackio.read_stack(args.input, args.series)
    for note in stack.notes:
        _note(note, args.quiet)
    if args.wavelengths:
        given = _wavelengths(args.wavelengths, stack.channels)
        if stack.wavelengths is not None and not np.allclose(given, stack.wavelengths, rtol=0, atol=0.005):
            # The file's own may be wrong; the user's word wins, but not silently.
            stack.notes.append(
                f"--wavelengths {args.wavelengths} replaces the file's own wavelengths"
                f" ({_span(stack.wavelengths)})"
            )
            _note(stack.notes[-1], args.quiet)
        stack.wavelengths = given
    return stack


def _span(wavelengths) -> str:
    return f"{wavelengths[0]:g} to {wavelengths[-1]:g} nm" if len(wavelengths) > 1 else f"{wavelengths[0]:g} nm"


def _wavelengths(text: str, channels: int) -> np.ndarray:
    try:
        if ":" in text:
            start, step = (float(v) for v in text.split(":"))
            values = start + step * np.arange(channels)
        else:
            values = np.asarray([float(v) for v in text.split(",")])
    except ValueError:
        raise UserError(f"--wavelengths {text}: expected START:STEP or a list W1,W2,... in nm") from None
    if values.size != channels:
        raise UserError(f"--wavelengths gives {values.size} wavelengths for {channels} channels")
    if not np.all(np.isfinite(values)) or np.any(values <= 0) or len(np.unique(values)) != values.size:
        raise UserError(f"--wavelengths {text}: wavelengths must be positive and distinct")
    if np.any(values < 100) or np.any(values > 10000):
        # 0.41:0.01 is micrometres: no detector sees light below 100 nm or beyond 10 um.
        raise UserError(f"--wavelengths {text}: {_span(values)} is no light a microscope detects; give"
                        " nanometres (for example 410:9, not 0.41:0.009)")
    return values


def _plane(text: str | None, stack: stackio.Stack):
    if text is None:
        # The brightest plane: the largest sum of values; the first on a tie.
        sums = stack.data.reshape(stack.plane_count, -1).sum(axis=1, dtype=np.uint64)
        index = int(np.argmax(sums))
    else:
        parts = text.split(",")
        try:
            numbers = [int(p) for p in parts]
        except ValueError:
            raise UserError(f"--plane {text}: expected N or T,Z") from None
        times, depths = stack.data.shape[:2]
        if len(numbers) == 1:
            index = numbers[0]
            if not 0 <= index < stack.plane_count:
                raise UserError(f"--plane {text}: the stack has planes 0 to {stack.plane_count - 1}")
        elif len(numbers) == 2:
            t, z = numbers
            if not (0 <= t < times and 0 <= z < depths):
                raise UserError(f"--plane {text}: the stack has time points 0 to {times - 1}, z 0 to {depths - 1}")
            index = t * depths + z
        else:
            raise UserError(f"--plane {text}: expected N or T,Z")
    return divmod(index, stack.data.shape[1])


def _progress(total: int, quiet: bool):
    from tqdm import tqdm

    return tqdm(total=total, unit="plane", file=sys.stderr, disable=quiet or total < 2 or not sys.stderr.isatty())


def _note_saturation(stack, plane, max_grey, quiet):
    top = int(stack.data[plane].max(initial=0))
    if not quiet and 0 < max_grey and top > 0.9 * max_grey:
        print(
            f"tolvaran: note: values reach {top}; the search takes pixels above 0.9 x --max-grey {max_grey}"
            " as saturated (give the camera's full scale with --max-grey)",
            file=sys.stderr,
        )


def _search(stack, plane, args):
    offset, gain = args.detector
    extra = {"refine": True} if args.refine else {}
    if args.spectra:
        extra = {"known": args.known, "free": args.free, "library": args.library, "wavelengths": stack.wavelengths}
    found = tolvaran.find_spectra(
        stack.data[plane],
        components=args.components,
        max_grey=args.max_grey,
        threshold=args.threshold,
        gaussian=args.gaussian,
        spectral_filter=args.spectral_filter,
        axes="YXC",
        offset=offset,
        gain=gain,
        residual=False,
        **extra,
    )
    where = f" (plane t={plane[0]} z={plane[1]})" if stack.plane_count > 1 else ""
    # A search without bright pixels ends with status 0 but spectra of zeros.
    if found.status != 0 or found.spectra.size == 0 or not np.all(found.spectra.any(axis=0)):
        text = " ".join(found.messages.split()) or "no spectra found"
        raise UserError(f"the search found no spectra{where}: {text}")
    if np.linalg.matrix_rank(found.spectra) < found.components:
        raise UserError(f"the search found spectra that are not independent{where}; try fewer --components")
    return found


def _solve_all(stack, spectra_of, args, quiet, blind=False):
    """Abundances (T, Z, Y, X, K) float32; spectra_of(t, z) gives each plane's spectra (``blind``: found blind).

    Each plane's fit residual over the noise (T, Z, Y, X) float32 and its
    detector and warning go to args.fits."""
    times, depths, height, width, _ = stack.data.shape
    offset, gain = args.detector
    result = None
    residual = np.empty((times, depths, height, width), dtype=np.float32)
    args.fits = {"residual": residual, "detector": {}, "warnings": {}}
    with _progress(stack.plane_count, quiet) as bar:
        for t, z in stack.planes():
            spectra = spectra_of(t, z)
            solved = tolvaran.solve(
                stack.data[t, z],
                spectra,
                method=METHOD_CHOICES[args.method],
                max_grey=args.max_grey,
                gaussian=args.gaussian,
                spectral_filter=args.spectral_filter,
                axes="YXC",
                offset=offset,
                gain=gain,
                full=True,
                blind=blind,
            )
            if result is None:
                result = np.empty((times, depths, height, width, spectra.shape[1]), dtype=np.float32)
            result[t, z] = solved.abundances
            residual[t, z] = solved.residual
            args.fits["detector"][f"{t},{z}"] = solved.detector
            if solved.warning:
                args.fits["warnings"][f"{t},{z}"] = solved.warning
            bar.update()
    return result


def _residual_record(args, stack):
    """Writes the residual sidecar image and returns its provenance entry (and prints any warning)."""
    from . import camera

    fits = args.fits
    residual = fits["residual"]
    if getattr(args, "zarr", False):
        path = os.path.join(os.path.abspath(args.out), "residual")  # an array of the store, written with it
    else:
        keep = residual.reshape(-1, *residual.shape[2:]) if stack.plane_count > 1 else residual[0, 0]
        path = os.fspath(stackio.write_residual(args.out, np.ascontiguousarray(keep, dtype=np.float32)))
    planes = residual.reshape(-1)
    summary = {
        "median": float(np.median(planes)),
        "p99": float(np.percentile(planes, 99)),
        "above_3_sigma": float(np.mean(planes > camera.RESIDUAL_SIGMA)),
    }
    warnings = fits["warnings"]
    if warnings and not args.quiet:
        first = next(iter(warnings.items()))
        where = f" (plane {first[0]}{' and others' if len(warnings) > 1 else ''})" if stack.plane_count > 1 else ""
        print(f"warning: {first[1]}{where}")  # beside the summary: a result, not an error
    detector = fits["detector"]
    return {
        "residual": {"path": path, "what": "per-pixel fit residual over the noise level (float32; ~1: only noise)",
                     **summary},
        "detector": next(iter(detector.values())) if len(detector) == 1 else detector,
        "warning": (next(iter(warnings.values())) if stack.plane_count == 1 else warnings) if warnings else None,
    }


def _names(spectra, wavelengths, prefixes=None):
    return stackio.component_names(spectra, wavelengths, prefixes)


def _parameters(args):
    keys = ["method", "max_grey", "gaussian", "spectral_filter", "series", "raw", "wavelengths"]
    keys += ["components", "threshold", "refine", "plane", "per_plane", "spectra", "free", "library"] \
        if args.command == "unmix" else ["spectra"]
    keys += ["offset", "dark", "gain"]
    values = {key: getattr(args, key) for key in keys}
    values["method_number"] = METHOD_CHOICES[args.method]
    return values


def _references_record(refs):
    return [{"path": os.path.abspath(r.path), "sha256": stackio.sha256_of(r.path), "column": r.column}
            for r in refs]


def _finish(args, stack, abundances, names, peaks, spectra, messages, started, diagnostics=None, refs=None,
            found=None):
    wavelengths = None if stack.wavelengths is None else [float(w) for w in stack.wavelengths]
    record = {
        "tolvaran": tolvaran.__version__,
        "command": args.command,
        "wavelengths": wavelengths,
        "components": names,
        "spectra": spectra,
    }
    zarr_out = getattr(args, "zarr", False)
    if zarr_out:
        from . import zarr_planes

        # A store has no one file to hash: the values as read, and the result's own are in it.
        source = {"path": stack.path, "values_sha256": zarr_planes.values_sha256(stack)}
        output = {"path": os.path.abspath(args.out)}
    else:
        stackio.write_result(args.out, abundances, names, stack.series_axes, record, peaks, stack.pixel_size)
        source = {"path": stack.path, "sha256": stackio.sha256_of(stack.path)}
        output = {"path": args.out, "sha256": stackio.sha256_of(args.out)}
    provenance = {
        **record,
        "build": tolvaran.__build__,
        "input": {**source, "shape_tzyxc": list(stack.data.shape)},
        "output": output,
        "parameters": _parameters(args),
        "pixel_size": None if stack.pixel_size is None else list(stack.pixel_size),
        "notes": list(stack.notes),
        "messages": messages,
        "seconds": round(time.perf_counter() - started, 3),
        "finished": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "python": platform.python_version(),
        "numpy": np.__version__,
    }
    if diagnostics is not None:
        provenance["diagnostics"] = diagnostics
    if refs is not None:
        provenance["references"] = _references_record(refs)
    if found:
        provenance["found"] = found
    provenance.update(_residual_record(args, stack))
    if zarr_out:
        zarr_planes.write_result(args.out, abundances, names, stack.series_axes, np.asarray(spectra), stack.pixel_size,
                                 provenance, args.fits["residual"])
        where = f"its provenance in {os.path.join(args.out, '.zattrs')}"
    else:
        where = stackio.write_provenance(args.out, provenance)
    if not args.quiet:
        print(f"wrote {args.out} ({', '.join(names)}) and {where}")
    return 0


def _run_unmix(args) -> int:
    from . import ome_zarr

    _check_options(args)
    args.zarr = []
    if ome_zarr.is_ome_zarr(args.input):
        from . import zarr_planes

        # What the cluster run cannot take: the stack command's steps on the store's planes, in this process.
        args.zarr = zarr_planes.needs_whole_planes(args, zarr_planes.plane_count(args.input))
        if args.zarr and args.search_pixels is not None:
            raise UserError("--search-pixels bounds the cluster run's search; with options that need whole planes "
                            "every pixel of a plane is searched")
        if not args.zarr:
            _check_search(args)
            if args.max_grey == "auto":
                args.max_grey = 4096  # the cluster run never reads the whole cube for its maximum
            return _run_unmix_zarr(args, METHOD_CHOICES[args.method])
    elif args.scheduler or args.local_workers or args.memory_limit or args.chunk or args.search_pixels is not None:
        raise UserError("--scheduler, --local-workers, --memory-limit, --chunk and --search-pixels are for an "
                        "OME-Zarr input (IN.zarr)")
    started = time.perf_counter()
    if args.per_plane and (args.components == "auto" or not 2 <= args.components <= 8):
        raise UserError("--per-plane needs --components 2 to 8, so that every plane has as many")
    _check_search(args)
    if os.path.isdir(args.input) and not args.zarr:
        return _run_folder(args, _run_unmix)
    _check_outputs(args, [("the input", args.input)]
                   + [("a reference spectrum", path) for path in (args.spectra or [])])
    stack = _read(args)
    args.detector = _detector(args, stack)
    args.max_grey = _max_grey(args, stack)
    if args.spectra:
        refs = [references.read_reference(path) for path in args.spectra]
        args.known = references.spectra_for(refs, stack.wavelengths, stack.channels)
        args.known_names = [r.name for r in refs]
    if args.per_plane:
        found = {}
        _note_saturation(stack, (slice(None), slice(None)), args.max_grey, args.quiet)

        def spectra_of(t, z):
            found[t, z] = _search(stack, (t, z), args)
            return found[t, z].spectra

        abundances = _solve_all(stack, spectra_of, args, args.quiet, blind=not args.spectra)
        first = found[next(iter(stack.planes()))]
        names, peaks = [f"component {k + 1}" for k in range(first.components)], None
        spectra = [found[p].spectra.tolist() for p in stack.planes()]
        messages = {f"{t},{z}": found[t, z].messages for t, z in stack.planes()}
        diagnostics = {f"{t},{z}": found[t, z].diagnostics for t, z in stack.planes()} if _refined(args) else None
    else:
        plane = _plane(args.plane, stack)
        _note_saturation(stack, plane, args.max_grey, args.quiet)
        found = _search(stack, plane, args)
        if not args.quiet and found.messages:
            sys.stdout.write(found.messages)
        diagnostics = found.diagnostics if _refined(args) else None
        if not args.quiet and diagnostics:
            print(diagnostics["summary"])
        abundances = _solve_all(stack, lambda t, z: found.spectra, args, args.quiet, blind=not args.spectra)
        prefixes = None
        if args.spectra:
            prefixes = args.known_names + [
                (f["closest"] + "-like" if f.get("closest") else "found") for f in found.found]
        names, peaks = _names(found.spectra, stack.wavelengths, prefixes)
        spectra = found.spectra.tolist()
        messages = found.messages
        if args.spectra and not args.quiet:
            for f in found.found:
                where = f"{f['peak_nm']:g} nm" if f["peak_nm"] is not None else f"channel {f['peak_channel']}"
                near = f", closest {f['closest']} ({f['closest_angle']:.1f} deg)" if f.get("closest") else ""
                print(f"found component {f['component']}: peak {where}{near}")
        return _finish(args, stack, abundances, names, peaks, spectra, messages, started, diagnostics,
                       refs=refs if args.spectra else None, found=found.found if args.spectra else None)
    return _finish(args, stack, abundances, names, peaks, spectra, messages, started, diagnostics)


def _check_search(args) -> None:
    """The search's options no run can take, refused before any work."""
    if args.components != "auto" and not (2 <= args.components <= 8 or args.components == 0):
        raise UserError(f"--components {args.components}: the search finds 2 to 8 components (0 estimates)")
    if args.free and not args.spectra:
        raise UserError("--free finds components beside known ones: give them with --spectra")
    if args.library and not os.path.isdir(args.library):
        raise UserError(f"--library {args.library}: no such folder")


def _cluster_search(args, array, wavelengths, bound):
    """``search(progress)`` for :func:`tolvaran.ome_zarr.write_unmixed`: the refined or known-plus-free search of
    the stack command (:func:`_search`), run by :func:`tolvaran.dask.find_spectra` on the bounded sample."""
    import types

    import tolvaran.dask as tdask

    extra, refs = ({"refine": True} if args.refine else {}), None
    # --offset auto: estimated on the search's sample, then taken away chunk by chunk for the solve.
    estimate = args.offset == "auto" and not args.dark
    if args.spectra:
        # Read before the cluster starts: a reference that does not fit is refused before any work.
        refs = [references.read_reference(path) for path in args.spectra]
        known = references.spectra_for(refs, wavelengths, array.shape[2])
        extra = {"known": known, "free": args.free, "library": args.library, "wavelengths": wavelengths}

    def search(progress):
        found = tdask.find_spectra(array, components=args.components, max_grey=args.max_grey,
                                   threshold=args.threshold, gaussian=args.gaussian,
                                   spectral_filter=args.spectral_filter, search_pixels=bound, progress=progress,
                                   offset="auto" if estimate else None, **extra)
        if found.status != 0 or found.spectra.size == 0 or not np.all(found.spectra.any(axis=0)):
            text = " ".join(found.messages.split()) or "no spectra found"
            raise UserError(f"the search found no spectra: {text}")
        if np.linalg.matrix_rank(found.spectra) < found.components:
            raise UserError("the search found spectra that are not independent; try fewer --components")
        record, lines, prefixes = {"refine": args.refine}, [], None
        if _refined(args):
            record["diagnostics"] = found.diagnostics
            if found.diagnostics:
                lines.append(found.diagnostics["summary"])
        if refs is not None:
            prefixes = [r.name for r in refs] + [
                (f["closest"] + "-like" if f.get("closest") else "found") for f in found.found]
            record.update(references=_references_record(refs), found=found.found, free=args.free)
            for f in found.found:
                where = f"{f['peak_nm']:g} nm" if f["peak_nm"] is not None else f"channel {f['peak_channel']}"
                near = f", closest {f['closest']} ({f['closest_angle']:.1f} deg)" if f.get("closest") else ""
                lines.append(f"found component {f['component']}: peak {where}{near}")
        solved = array
        if estimate:
            values = np.asarray(found.detector["offset_channels"], dtype=np.float64)
            record["detector"] = {"offset_from": found.detector["offset_from"] + ", on the search's sample",
                                  "offset_channels": values.tolist(), "gain_from": "none"}
            if values.any():
                solved = array.map_blocks(_subtracted, values, dtype=np.uint16)
        return types.SimpleNamespace(components=found.components, spectra=found.spectra, regions=[],
                                     messages=found.messages, prefixes=prefixes, record=record, lines=lines,
                                     array=solved)

    return search


def _subtracted(block, offset):
    from . import camera

    return camera.subtract_offset(block, offset)[0]


def _subtracted_frame(block, dark):
    return _subtracted(block, dark if dark.shape[2] == block.shape[2] else dark[:, :, 0])


def _zarr_offset(args, array):
    """The array less the given offset or dark frame, chunk by chunk on the workers ((array, detector record)); the
    array as it is for --offset auto or none (the cluster run does not estimate one)."""
    import types

    import dask.array as da

    if not args.dark and (args.offset is None or isinstance(args.offset, str)):
        return array, {"offset_from": "none", "gain_from": "none"}
    height, width, channels = array.shape
    like = types.SimpleNamespace(channels=channels, data=types.SimpleNamespace(shape=(1, 1, height, width, channels)))
    offset, _ = _detector(args, like)
    if not args.dark:
        if not all(math.isfinite(v) and v >= 0 for v in np.atleast_1d(offset)):
            raise UserError("--offset must be finite and not negative")
        kind = "a number" if np.ndim(offset) == 0 else "one per channel"
        return array.map_blocks(_subtracted, np.asarray(offset, dtype=np.float64), dtype=np.uint16), {
            "offset_from": f"given: {kind}", "gain_from": "none"}
    # As subtract_offset rounds it: whole counts, so one plane of uint16 goes to the workers.
    dark = np.asarray(offset, dtype=np.float64)
    if not np.all(np.isfinite(dark)) or np.any(dark < 0):
        raise UserError(f"--dark {args.dark}: values must be finite and not negative")
    dark = np.minimum(np.rint(dark), 65535).astype(np.uint16)
    dark = dark if dark.ndim == 3 else dark[:, :, None]
    frame = da.from_array(dark, chunks=(array.chunks[0], array.chunks[1], dark.shape[2]))
    return da.map_blocks(_subtracted_frame, array, frame, dtype=np.uint16), {
        "offset_from": "given: a dark frame", "dark": os.path.abspath(args.dark), "gain_from": "none"}


def _zarr_client(args):
    from . import _cluster

    return _cluster.connect(args.scheduler, args.local_workers, args.memory_limit, args.worker_wait)


def _say(text, args):
    if not args.quiet:
        print(f"tolvaran: {text}", file=sys.stderr, flush=True)


def _run_unmix_zarr(args, method_number) -> int:
    """The ``unmix`` command on an OME-Zarr input, on a Dask cluster."""
    from . import ome_zarr

    if args.scheduler and (args.local_workers or args.memory_limit):
        raise ValueError("--scheduler uses that cluster's workers: give it without --local-workers or --memory-limit")
    ome_zarr.check_output(args.input, args.out)
    started = time.perf_counter()
    from . import _cluster

    array = ome_zarr.read_image(args.input, args.chunk)
    array, detector = _zarr_offset(args, array)
    wavelengths, pixel_size = ome_zarr.read_metadata(args.input)
    if wavelengths is not None and len(wavelengths) != array.shape[2]:
        wavelengths = None
    options = {
        "components": args.components,
        "method": method_number,
        "max_grey": args.max_grey,
        "threshold": args.threshold,
        "gaussian": args.gaussian,
        "spectral_filter": args.spectral_filter,
        "search_pixels": _cluster.search_pixels(args.search_pixels, array.shape[2]),
    }
    record = {"input": os.path.abspath(args.input), **options, "method": args.method,
              "wavelengths": None if wavelengths is None else wavelengths.tolist()}
    import tolvaran.dask as tdask

    from . import _watch, zarr_planes

    # The refined and known-plus-free searches run on the bounded sample; the fixed one is the plan's.
    search = None
    checked = options
    if zarr_planes.searched_on_cluster(args):
        search = _cluster_search(args, array, wavelengths, options["search_pixels"])
        # What they refuse of the cube, as tolvaran.dask.find_spectra checks it.
        checked = {**options, "components": 2, "threshold": 0.1}
    # What the whole run refuses, refused before a cluster is started or asked.
    tdask.check(array, **checked)
    pieces = tolvaran._options(**checked)
    where = f"--scheduler {args.scheduler}" if args.scheduler else "the local cluster"
    client, cluster = _zarr_client(args)
    try:
        workers = _cluster.wait_for_workers(client, args.worker_wait, where)
        _cluster.memory_check(client, array, pieces, where)
        _say(f"{args.input}: {array.shape[0]} x {array.shape[1]} pixels, {array.shape[2]} channels, "
             f"chunks of {array.chunks[0][0]} x {array.chunks[1][0]}; {workers} workers", args)
        record.update(_cluster_provenance(args, array, workers), detector=detector)
        say = _watch.RunProgress(lambda text: _say(text, args))
        with _watch.workers_kept(client, where, args.worker_wait), _cluster.reported_failures(array, pieces, where):
            plan = ome_zarr.write_unmixed(client, array, args.out, options, say, record, wavelengths, pixel_size,
                                          search)
        if not args.quiet and plan.messages:
            sys.stdout.write(plan.messages)
        if not args.quiet:
            for line in getattr(plan, "lines", []):
                print(line)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    _say(f"wrote {args.out} in {time.perf_counter() - started:.1f} s", args)
    return 0


def _cluster_provenance(args, array, workers) -> dict:
    """What a cluster run's result keeps of how it was made, beside its options (the store's attributes)."""
    import dask
    import distributed
    import zarr

    return {
        "shape_yxc": list(array.shape),
        "chunks": [array.chunks[0][0], array.chunks[1][0]],
        "cluster": {"scheduler": args.scheduler or "local", "workers": workers},
        # The cluster run takes no offset and no gain: its abundances are those of --offset none.
        "detector": {"offset_from": "none", "gain_from": "none"},
        "started": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "dask": dask.__version__,
        "distributed": distributed.__version__,
        "zarr": zarr.__version__,
    }


def _run_solve(args) -> int:
    started = time.perf_counter()
    _check_options(args)
    if not 2 <= len(args.spectra) <= 8:
        raise UserError(f"--spectra: give 2 to 8 reference spectra, not {len(args.spectra)}")
    from . import ome_zarr

    if ome_zarr.is_ome_zarr(args.input):
        # Known spectra over a cluster need a solve in pieces of their own: not yet.
        raise UserError("solve takes a stack file or a folder of them; an OME-Zarr input works with unmix only")
    if os.path.isdir(args.input):
        return _run_folder(args, _run_solve)
    inputs = [("the input", args.input)] + [("a reference spectrum", path) for path in args.spectra]
    _check_outputs(args, inputs)
    refs = [references.read_reference(path) for path in args.spectra]
    for ref in refs:
        if ref.note:
            _note(ref.note, args.quiet)
    stack = _read(args)
    args.detector = _detector(args, stack)
    args.max_grey = _max_grey(args, stack)
    spectra = references.spectra_for(refs, stack.wavelengths, stack.channels)
    for note in references.conditioning_notes(spectra, [r.name for r in refs]):
        stack.notes.append(note)
        _note(note, args.quiet)
    abundances = _solve_all(stack, lambda t, z: spectra, args, args.quiet)
    names, peaks = _names(spectra, stack.wavelengths, [r.name for r in refs])
    return _finish(args, stack, abundances, names, peaks, spectra.tolist(), "", started, refs=refs)


def _result_name(name: str) -> str:
    for suffix in STACK_SUFFIXES + (".raw",):
        if name.lower().endswith(suffix):
            return name[: -len(suffix)] + ".ome.tif"
    return name + ".ome.tif"


def _run_folder(args, run) -> int:
    """Each stack file of the folder IN its own result in the folder OUT, all
    outputs checked before the first run; one file's failure does not stop
    the others, but the exit status says it."""
    folder, results = args.input, args.out
    suffixes = STACK_SUFFIXES + ((".raw",) if args.raw else ())
    names = sorted(n for n in os.listdir(folder)
                   if n.lower().endswith(suffixes) and not n.startswith(".") and os.path.isfile(os.path.join(folder, n)))
    if not names:
        raise UserError(f"{folder}: a folder without stack files ({', '.join(suffixes)})")
    if os.path.lexists(results) and (os.path.islink(results) or not os.path.isdir(results)):
        raise UserError(f"--out {results}: with a folder of stacks, --out is the folder for the results")
    if not os.path.isdir(os.path.dirname(os.path.abspath(results))):
        raise UserError(f"--out {results}: no folder {os.path.dirname(os.path.abspath(results))}")
    if os.path.isdir(results) and os.path.samefile(folder, results):
        raise UserError(f"--out {results} is the input folder itself; choose another folder for the results")
    runs = []
    for name in names:
        one = copy.copy(args)
        one.input = os.path.join(folder, name)
        one.out = os.path.join(results, _result_name(name))
        runs.append(one)
    outs = [one.out for one in runs]
    for one in runs:
        if outs.count(one.out) > 1:
            raise UserError(f"{folder}: more than one stack gives the result {one.out}; rename one")
    if os.path.isdir(results):
        for one in runs:
            inputs = [("the input", one.input)] + [("a reference spectrum", p) for p in getattr(one, "spectra", [])]
            _check_outputs(one, inputs)
    else:
        os.mkdir(results)
    failed = 0
    for one in runs:
        try:
            run(one)
        except (UserError, stackio.StackError, references.ReferenceSpectrumError, ValueError, MemoryError, OSError) as error:
            failed += 1
            text = "out of memory" if isinstance(error, MemoryError) else _error_text(error)
            print(f"tolvaran: error: {text}", file=sys.stderr)
    if not args.quiet:
        print(f"{len(runs) - failed} of {len(runs)} stacks unmixed into {results}")
    return 1 if failed else 0
