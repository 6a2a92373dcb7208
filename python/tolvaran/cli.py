"""python3 -m tolvaran: unmix lambda stack files (TIFF, ImageJ, OME-TIFF, raw).

    python3 -m tolvaran unmix IN --components K --method nnls --out OUT.ome.tif
    python3 -m tolvaran solve IN --spectra REF.csv [REF2.csv ...] --out OUT.ome.tif
    python3 -m tolvaran unmix IN.zarr --out OUT.zarr --local-workers N --memory-limit 2GiB

The result is an OME-TIFF of float32 abundances, one channel per component,
with a provenance record OUT.provenance.json beside it.
"""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import re
import sys
import time

import numpy as np

import tolvaran

from . import io as stackio
from . import references

METHOD_CHOICES = {**tolvaran.METHODS, "0": 0, "1": 1, "2": 2, "3": 3}


class UserError(Exception):
    """A mistake of the caller's or of the input: one line, no traceback."""


def main(argv=None) -> int:
    """``python3 -m tolvaran``: the stack command line.

    Parameters
    ----------
    argv : list of str, optional
        The arguments (default ``sys.argv[1:]``): ``unmix IN --out OUT ...`` or
        ``solve IN --spectra CSV... --out OUT ...``.

    Returns
    -------
    int
        0, or 1 after one line ``tolvaran: error: ...`` on standard error.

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
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except (UserError, stackio.StackError, references.ReferenceError, ValueError) as error:
        print(f"tolvaran: error: {error}", file=sys.stderr)
        return 1
    except MemoryError:
        print("tolvaran: error: out of memory", file=sys.stderr)
        return 1
    except OSError as error:
        where = f"{error.filename}: " if error.filename else ""
        print(f"tolvaran: error: {where}{error.strerror or error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python3 -m tolvaran", description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", action="version", version=f"tolvaran {tolvaran.__version__} (build {tolvaran.__build__})")
    commands = parser.add_subparsers(dest="command", required=True, metavar="{unmix,solve}")

    def common(sub):
        sub.add_argument("input", metavar="IN", help="TIFF, ImageJ hyperstack, OME-TIFF or (with --raw) raw cube")
        sub.add_argument("--out", required=True, metavar="OUT.ome.tif", help="the OME-TIFF to write")
        sub.add_argument("--method", default="nnls", type=str.lower, choices=list(METHOD_CHOICES),
                         help="abundance method (default nnls)")
        sub.add_argument("--max-grey", type=int, default=4096, help="top of the grey scale (default 4096)")
        sub.add_argument("--gaussian", type=float, default=0.0, help="Gaussian smoothing, pixels (default 0: none)")
        sub.add_argument("--spectral-filter", type=int, default=1,
                         help="spectral filter side (default 1: none; smoothing above 2)")
        sub.add_argument("--series", type=int, default=0, help="image series of the file (default 0)")
        sub.add_argument("--raw", metavar="WxHxC", help="read IN as raw 16-bit cubes of this size")
        sub.add_argument("--wavelengths", metavar="START:STEP|W1,W2,...",
                         help="the channels' wavelengths in nm, when the file does not carry them")
        sub.add_argument("--quiet", action="store_true", help="print nothing but errors")

    unmix = commands.add_parser("unmix", help="find the spectra and solve every plane for them")
    common(unmix)
    unmix.add_argument("--components", type=_int_or_auto, default=2,
                       help="2 to 4, 0 to estimate, or auto: the refined count (default 2)")
    unmix.add_argument("--threshold", type=_float_or_auto, default=0.1,
                       help="ignore threshold, or auto: chosen from the data (default 0.1)")
    unmix.add_argument("--refine", action="store_true",
                       help="refine the fixed search's spectra on the whole plane (diagnostics in the provenance)")
    unmix.add_argument("--plane", metavar="N|T,Z",
                       help="the plane to search (default: the brightest); N counts from 0, time outermost")
    unmix.add_argument("--per-plane", action="store_true", help="search every plane for spectra of its own")
    cluster = unmix.add_argument_group("OME-Zarr on a Dask cluster (IN.zarr --out OUT.zarr)")
    cluster.add_argument("--scheduler", metavar="ADDRESS", help="the scheduler of a running cluster")
    cluster.add_argument("--local-workers", type=int, metavar="N", help="start a local cluster of N worker processes")
    cluster.add_argument("--memory-limit", metavar="SIZE", help="each local worker's memory limit, e.g. 2GiB")
    cluster.add_argument("--chunk", type=int, metavar="PIXELS", help="chunk side (default: the input's chunks)")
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


def _refined(args) -> bool:
    return args.refine or args.components == "auto" or args.threshold == "auto"


def _read(args) -> stackio.Stack:
    # The output's checks come first: a long run must not end on a typing mistake.
    folder = os.path.dirname(os.path.abspath(args.out))
    if not os.path.isdir(folder):
        raise UserError(f"--out {args.out}: no folder {folder}")
    if os.path.exists(args.out) and os.path.exists(args.input) and os.path.samefile(args.input, args.out):
        raise UserError(f"--out {args.out} is the input itself")
    if args.raw:
        match = re.fullmatch(r"\s*(\d+)\s*[x,]\s*(\d+)\s*[x,]\s*(\d+)\s*", args.raw)
        if not match:
            raise UserError(f"--raw {args.raw}: expected WIDTHxHEIGHTxCHANNELS, for example 512x512x32")
        width, height, channels = (int(v) for v in match.groups())
        stack = stackio.read_raw(args.input, width, height, channels)
    elif args.input.lower().endswith(".raw"):
        raise UserError(f"{args.input}: a raw cube needs its size: --raw WIDTHxHEIGHTxCHANNELS")
    else:
        stack = stackio.read_stack(args.input, args.series)
    if args.wavelengths:
        stack.wavelengths = _wavelengths(args.wavelengths, stack.channels)
    return stack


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
    found = tolvaran.find_spectra(
        stack.data[plane],
        components=args.components,
        max_grey=args.max_grey,
        threshold=args.threshold,
        gaussian=args.gaussian,
        spectral_filter=args.spectral_filter,
        **({"refine": True} if args.refine else {}),
    )
    where = f" (plane t={plane[0]} z={plane[1]})" if stack.plane_count > 1 else ""
    # A search without bright pixels ends with status 0 but spectra of zeros.
    if found.status != 0 or found.spectra.size == 0 or not np.all(found.spectra.any(axis=0)):
        text = " ".join(found.messages.split()) or "no spectra found"
        raise UserError(f"the search found no spectra{where}: {text}")
    if np.linalg.matrix_rank(found.spectra) < found.components:
        raise UserError(f"the search found spectra that are not independent{where}; try fewer --components")
    return found


def _solve_all(stack, spectra_of, args, quiet):
    """Abundances (T, Z, Y, X, K) float32; spectra_of(t, z) gives each plane's spectra."""
    times, depths, height, width, _ = stack.data.shape
    result = None
    with _progress(stack.plane_count, quiet) as bar:
        for t, z in stack.planes():
            spectra = spectra_of(t, z)
            abundances = tolvaran.solve(
                stack.data[t, z],
                spectra,
                method=METHOD_CHOICES[args.method],
                max_grey=args.max_grey,
                gaussian=args.gaussian,
                spectral_filter=args.spectral_filter,
            )
            if result is None:
                result = np.empty((times, depths, height, width, spectra.shape[1]), dtype=np.float32)
            result[t, z] = abundances
            bar.update()
    return result


def _names(spectra, wavelengths, prefixes=None):
    """Each component after its peak: "520 nm", or "channel 7" (counting
    from 1) without wavelengths; a name given twice gets a count."""
    peaks = np.argmax(spectra, axis=0)
    names = []
    for k, peak in enumerate(peaks):
        name = f"{wavelengths[peak]:g} nm" if wavelengths is not None else f"channel {peak + 1}"
        if prefixes:
            name = f"{prefixes[k]} {name}"
        names.append(name)
    counts = {name: names.count(name) for name in names}
    seen = {}
    for k, name in enumerate(names):
        if counts[name] > 1:
            seen[name] = seen.get(name, 0) + 1
            names[k] = f"{name} ({seen[name]})"
    return names, (None if wavelengths is None else [float(wavelengths[p]) for p in peaks])


def _parameters(args):
    keys = ["method", "max_grey", "gaussian", "spectral_filter", "series", "raw", "wavelengths"]
    keys += ["components", "threshold", "refine", "plane", "per_plane"] if args.command == "unmix" else ["spectra"]
    values = {key: getattr(args, key) for key in keys}
    values["method_number"] = METHOD_CHOICES[args.method]
    return values


def _finish(args, stack, abundances, names, peaks, spectra, messages, started, diagnostics=None):
    wavelengths = None if stack.wavelengths is None else [float(w) for w in stack.wavelengths]
    record = {
        "tolvaran": tolvaran.__version__,
        "command": args.command,
        "wavelengths": wavelengths,
        "components": names,
        "spectra": spectra,
    }
    stackio.write_result(args.out, abundances, names, stack.series_axes, record, peaks)
    provenance = {
        **record,
        "build": tolvaran.__build__,
        "input": {"path": stack.path, "sha256": stackio.sha256_of(stack.path), "shape_tzyxc": list(stack.data.shape)},
        "output": {"path": args.out, "sha256": stackio.sha256_of(args.out)},
        "parameters": _parameters(args),
        "messages": messages,
        "seconds": round(time.perf_counter() - started, 3),
        "finished": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "python": platform.python_version(),
        "numpy": np.__version__,
    }
    if diagnostics is not None:
        provenance["diagnostics"] = diagnostics
    where = stackio.write_provenance(args.out, provenance)
    if not args.quiet:
        print(f"wrote {args.out} ({', '.join(names)}) and {where}")
    return 0


def _run_unmix(args) -> int:
    from . import ome_zarr

    if ome_zarr.is_ome_zarr(args.input):
        if _refined(args):
            # The refinement reads the whole plane; the cluster run never gathers it.
            raise UserError("--refine, --components auto and --threshold auto work on a stack in memory, "
                            "not on an OME-Zarr input")
        return ome_zarr.run_unmix(args, METHOD_CHOICES[args.method])
    if args.scheduler or args.local_workers or args.memory_limit or args.chunk:
        raise UserError("--scheduler, --local-workers, --memory-limit and --chunk are for an OME-Zarr input (IN.zarr)")
    started = time.perf_counter()
    if args.per_plane and (args.components == "auto" or not 2 <= args.components <= 4):
        raise UserError("--per-plane needs --components 2, 3 or 4, so that every plane has as many")
    if args.components != "auto" and args.components > 4:
        raise UserError(f"--components {args.components}: the search finds 2 to 4 components (0 estimates)")
    stack = _read(args)
    if args.per_plane:
        found = {}
        _note_saturation(stack, (slice(None), slice(None)), args.max_grey, args.quiet)

        def spectra_of(t, z):
            found[t, z] = _search(stack, (t, z), args)
            return found[t, z].spectra

        abundances = _solve_all(stack, spectra_of, args, args.quiet)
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
        abundances = _solve_all(stack, lambda t, z: found.spectra, args, args.quiet)
        names, peaks = _names(found.spectra, stack.wavelengths)
        spectra = found.spectra.tolist()
        messages = found.messages
    return _finish(args, stack, abundances, names, peaks, spectra, messages, started, diagnostics)


def _run_solve(args) -> int:
    started = time.perf_counter()
    if not 2 <= len(args.spectra) <= 4:
        raise UserError(f"--spectra: give 2 to 4 reference spectra, not {len(args.spectra)}")
    refs = [references.read_reference(path) for path in args.spectra]
    stack = _read(args)
    spectra = references.spectra_for(refs, stack.wavelengths, stack.channels)
    abundances = _solve_all(stack, lambda t, z: spectra, args, args.quiet)
    names, peaks = _names(spectra, stack.wavelengths, [r.name for r in refs])
    return _finish(args, stack, abundances, names, peaks, spectra.tolist(), "", started)
