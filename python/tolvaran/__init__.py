"""Blind spectral unmixing of fluorescence lambda stacks.

The engine behind the ``Tolvaran`` program, for numpy cubes::

    import tolvaran
    result = tolvaran.unmix(cube, components=3, method="nnls")
    result.spectra      # float64, channels x K, peak 1 each
    result.abundances   # uint16, height x width x K

``cube`` is a ``numpy.uint16`` array of shape (height, width, channels), the
raw file's layout. A C-contiguous cube is read in place; the core runs without
the GIL, on the machine's cores. ``tolvaran.io`` reads and writes stack files;
``python3 -m tolvaran`` unmixes them from the command line.
"""

from __future__ import annotations

import dataclasses
import numbers
import operator

import numpy as np

from . import _core

__all__ = ["METHODS", "NO_METHOD", "Options", "RefineOptions", "UnmixResult", "find_spectra", "solve", "unmix",
           "__version__"]

__version__ = _core.version()

#: A run's options as the engine takes them (keyword-only, Tolvaran's defaults);
#: the functions below build them from their keywords, checked.
Options = _core.Options
#: What the refined search chooses and does (see :func:`find_spectra`).
RefineOptions = _core.RefineOptions

#: The abundance methods by name, with Tolvaran's numbers (-u).
METHODS = {"realtime": 0, "lsq": 1, "nnls": 2, "weighted": 3}


@dataclasses.dataclass(frozen=True)
class UnmixResult:
    """What a run leaves, as Tolvaran would write it.

    ``spectra`` holds the spectra file's values (channels x K) and
    ``abundances`` the output file's (height x width x K, uint16; None from
    :func:`find_spectra`). ``messages`` is Tolvaran's standard output, and
    ``status`` its exit status (0, or -1 when the run failed; then the arrays
    are empty when Tolvaran would have written no files). ``components`` is K,
    the estimate's when ``components`` below 2 asked for one.
    """

    status: int
    components: int
    spectra: np.ndarray
    abundances: np.ndarray | None
    messages: str
    #: From a refined or automatic search (see :func:`find_spectra`), else None.
    diagnostics: dict | None = None
    fixed_spectra: np.ndarray | None = None
    #: Each pixel's fit residual over its noise (float32, height x width;
    #: about 1 where only noise is left), None where nothing was solved.
    residual: np.ndarray | None = None
    #: The residual's median, 99th percentile and share above 3 (and the same
    #: median over the bright pixels alone).
    residual_summary: dict | None = None
    #: One line when the fit is poor (see :func:`tolvaran.camera.fit_warning`), else None.
    warning: str | None = None
    #: The detector model used: offset and gain, given or estimated, and the
    #: grey scale, each with where it came from.
    detector: dict | None = None
    #: With known spectra: each found component's peak wavelength (or
    #: channel) and its closest match in a spectra library.
    found: list | None = None


#: The method that solves nothing (Tolvaran's default -u6): only by this name.
NO_METHOD = "none"

#: Components the package's searches find: the fixed search 2 to 4, the
#: refined one up to 8.
FIXED_LARGEST = 4
LARGEST = 8


def _method_number(method) -> int:
    if isinstance(method, str):
        if method.lower() == NO_METHOD:
            return 6
        try:
            return METHODS[method.lower()]
        except KeyError:
            names = ", ".join(f'"{name}"' for name in METHODS)
            raise ValueError(f"unknown method {method!r}: use {names} or a number") from None
    return _int("method", method)


def _options(components=2, method=6, max_grey=4096, threshold=0.1, gaussian=0.0, spectral_filter=1) -> Options:
    """A run's options, checked."""
    return Options(
        components=_int("components", components),
        method=_method_number(method),
        max_grey=_int("max_grey", max_grey),
        threshold=_real("threshold", threshold),
        gaussian=_real("gaussian", gaussian),
        spectral_filter=_int("spectral_filter", spectral_filter),
    )


def _int(name: str, value) -> int:
    # bool is an int to Python, but never what a caller means here.
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    value = operator.index(value)
    if not -(2**31) <= value < 2**31:
        raise ValueError(f"{name} {value} is out of range")
    return value


def _real(name: str, value) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    return float(value)


def _cube(cube) -> np.ndarray:
    if not isinstance(cube, np.ndarray):
        raise TypeError(f"cube must be a numpy array, not {type(cube).__name__}")
    # Only the layout may change on the way in, never the numbers: other
    # types are refused by the core.
    if cube.dtype == np.uint16 and cube.ndim == 3 and not cube.flags.c_contiguous:
        cube = np.ascontiguousarray(cube)
    return cube


def _prepared(cube, channel_axis, axes, offset, gain, max_grey):
    """The cube as the engine takes it, the grey scale, and the detector's description."""
    from . import camera

    cube = camera.to_yxc(cube, channel_axis, axes)
    if not isinstance(cube, np.ndarray) or cube.dtype != np.uint16 or cube.ndim != 3 or cube.size == 0:
        # The core refuses it, in its own words; "auto" then means Tolvaran's default.
        return _cube(cube), (4096 if _is_auto(max_grey) else max_grey), None
    corrected, report = camera.detector(cube, offset, gain)
    if _is_auto(max_grey):
        # The scale of what the camera gave, before the offset went.
        max_grey, scale = camera.auto_max_grey(cube)
        report.update(scale)
    else:
        report.update({"max_grey": max_grey, "max_grey_from": "given"})
    return _cube(corrected), max_grey, report


def _fit(cube, spectra, abundances, report, diagnostics=None):
    """(residual, summary, warning) of a fit, for a result."""
    from . import camera

    if report is None or abundances is None or spectra is None or spectra.size == 0 or abundances.size == 0:
        return None, None, None
    residual = camera.residual_map(cube, spectra, abundances, report["gain"], report["read_noise"])
    summary = camera.residual_summary(residual, cube, report["gain"], report["read_noise"])
    summary.update(camera.misfit(cube, spectra, abundances, report["gain"], report["read_noise"]))
    return residual, summary, camera.fit_warning(summary, spectra, diagnostics)


def _spectra(spectra) -> np.ndarray:
    """Known spectra as a C-contiguous float64 table; what they hold is the engine's to refuse."""
    if hasattr(spectra, "spectra") and not isinstance(spectra, np.ndarray):
        spectra = spectra.spectra
    spectra = np.asarray(spectra)
    if np.iscomplexobj(spectra) or not np.issubdtype(spectra.dtype, np.number):
        raise ValueError(f"spectra must be real numbers, not {spectra.dtype}")
    if spectra.ndim != 2:
        raise ValueError(f"spectra must have two dimensions (channels, components), not {spectra.ndim}")
    return np.ascontiguousarray(spectra, dtype=np.float64)


def _text(messages: bytes) -> str:
    return messages.decode("utf-8", errors="surrogateescape")


def unmix(cube, *, components=2, method="nnls", max_grey="auto", threshold=0.1, gaussian=0.0, spectral_filter=1,
          channel_axis=None, axes=None, offset="auto", gain="auto"):
    """A whole Tolvaran run on ``cube``: the same bits as its files and output.

    ``components`` 2 to 4 (below 2 estimates it; for 5 to 8 use
    :func:`find_spectra` and :func:`solve`), ``method`` 0 to 3 or
    ``"realtime"``, ``"lsq"``, ``"nnls"`` (the default), ``"weighted"``, or
    ``"none"`` (Tolvaran's default -u6: spectra only, zero abundances),
    ``max_grey`` (-m; ``"auto"``: 4096, 16384 or 65536, the smallest that
    holds the data's maximum), ``threshold`` (-t), ``gaussian`` (-g),
    ``spectral_filter`` (-f). ``offset`` and ``gain`` describe the detector
    (see :func:`find_spectra`); the run sees the cube with the offset taken
    away. ``channel_axis``/``axes`` name the layout of an array that is not
    (height, width, channels). Raises ValueError for arguments no run can
    take, with Tolvaran's words.
    """
    if not isinstance(components, str) and _int("components", components) > FIXED_LARGEST:
        raise ValueError(f"unmix is a Tolvaran run, which finds 2 to {FIXED_LARGEST} components, not {components}: "
                         f"for 5 to {LARGEST} use find_spectra(cube, components=K) and solve(cube, its spectra)")
    cube, max_grey, report = _prepared(cube, channel_axis, axes, offset, gain, max_grey)
    number = _method_number(method)
    status, k, spectra, abundances, messages = _core.unmix(
        cube, _options(components, number, max_grey, threshold, gaussian, spectral_filter)
    )
    solved = abundances if 0 <= number <= 3 and status == 0 else None
    residual, summary, warning = _fit(cube, spectra, solved, report)
    return UnmixResult(status, k, spectra, abundances, _text(messages), residual=residual, residual_summary=summary,
                       warning=warning, detector=report)


def find_spectra(cube, *, components=2, max_grey="auto", threshold=0.1, gaussian=0.0, spectral_filter=1, refine=False,
                 channel_axis=None, axes=None, offset="auto", gain="auto", known=None, free=0, library=None,
                 wavelengths=None, residual=True):
    """The spectra of a whole run alone, without solving any abundance.

    Returns an :class:`UnmixResult` whose ``abundances`` is None; its
    ``spectra`` are those of :func:`unmix` with the same options.

    ``refine=True``, ``threshold="auto"`` or ``components="auto"`` run the
    refined search instead (see :func:`_refined`): the fixed search with the
    given or an automatic threshold, its spectra improved on the whole cube
    when ``refine``, and ``diagnostics`` filled in. ``components`` 5 to 8
    always take the refined search (the fixed one finds 2 to 4), and
    ``"auto"`` counts 2 to 8. Its spectra are ordered by peak channel.

    The detector: ``offset`` a number of counts, one per channel, a dark
    frame (height x width, or the cube's shape), None, or ``"auto"`` (the
    default: the darkest pixels' level, only where the data never reach zero
    and it stands clear of their noise, so that an offset-free cube is left
    as it is); ``gain`` counts per photon or ``"auto"`` (from the
    mean-variance relation of neighbouring pixels). Both are reported in
    ``detector``, and set the noise ``residual`` is measured against.

    ``known`` (channels x K0 spectra, or a result) with ``free=N``: the known
    spectra held fixed and N more found blind, every spectrum solved
    together; the known ones keep their order, the found ones follow by
    peak, each described in ``found`` (peak, and the closest spectrum of the
    CSV folder ``library`` when given, at the stack's ``wavelengths``).

    ``residual`` (default True): solve every pixel (non-negative) for the
    spectra found, for ``residual``, ``residual_summary`` and ``warning``.
    """
    if known is not None:
        from . import known_free

        cube, max_grey, report = _prepared(cube, channel_axis, axes, offset, gain, max_grey)
        return known_free.find(cube, known, free, report, library, wavelengths, max_grey=max_grey,
                               gaussian=gaussian, spectral_filter=spectral_filter, residual=residual)
    if free:
        raise ValueError("free components are found beside known spectra: give known= as well")
    wide = not isinstance(components, str) and _int("components", components) > FIXED_LARGEST
    cube, max_grey, report = _prepared(cube, channel_axis, axes, offset, gain, max_grey)
    if refine or wide or isinstance(threshold, str) or isinstance(components, str):
        found = _refined(cube, components, max_grey, threshold, gaussian, spectral_filter, bool(refine) or wide)
    else:
        options = _options(components, 6, max_grey, threshold, gaussian, spectral_filter)
        status, k, spectra, _, messages = _core.find_spectra(cube, options)
        found = UnmixResult(status, k, spectra, None, _text(messages))
    fits = (None, None, None)
    if residual and report is not None and found.status == 0 and found.spectra.size and found.spectra.any(axis=0).all() \
            and np.linalg.matrix_rank(found.spectra) == found.spectra.shape[1]:
        abundances = solve(cube, found.spectra, method="nnls", max_grey=max_grey, gaussian=gaussian,
                           spectral_filter=spectral_filter, axes="YXC", offset=None, gain=1.0)
        fits = _fit(cube, found.spectra, abundances, report, found.diagnostics)
    return dataclasses.replace(found, residual=fits[0], residual_summary=fits[1], warning=fits[2], detector=report)


def solve(cube, spectra, *, method="nnls", max_grey="auto", gaussian=0.0, spectral_filter=1, channel_axis=None,
          axes=None, offset="auto", gain="auto", full=False):
    """Abundances of every pixel for known spectra, before any 16-bit conversion.

    ``spectra`` is channels x K (K 2 to 8, at most the channels; 5 to 8 by
    "lsq" or "nnls"), as :attr:`UnmixResult.spectra`, or a result itself; they
    are not reordered. Each is solved for at a peak of 1 and its abundances
    scaled back, so the result is that of the spectra as given, whatever their
    scale (spectra with a peak of 1, as a run's, give the methods' own bits).
    Returns float64 height x width x K, or with ``full`` an
    :class:`UnmixResult` holding them with the residual and the detector.
    ``offset``, ``gain``, ``channel_axis`` and ``axes`` as for
    :func:`find_spectra`. Spectra with a value that is not finite, a spectrum
    without a value above 0, or spectra that are linearly dependent raise
    ValueError, with the words of :func:`tolvaran.dask.solve` and the C++
    library.
    """
    spectra = _spectra(spectra)
    cube, max_grey, report = _prepared(cube, channel_axis, axes, offset, gain, max_grey)
    options = _options(2, method, max_grey, 0.1, gaussian, spectral_filter)  # K is the spectra's
    status, abundances, messages = _core.solve(cube, spectra, options)
    if status != 0:
        raise ValueError(_text(messages).strip() or "the spectra cannot be solved for")
    if not full:
        return abundances
    residual, summary, warning = _fit(cube, spectra, abundances, report)
    return UnmixResult(status, spectra.shape[1], spectra, abundances, _text(messages), residual=residual,
                       residual_summary=summary, warning=warning, detector=report)


def _is_auto(value) -> bool:
    return isinstance(value, str) and value.lower() == "auto"


def _refined(cube, components, max_grey, threshold, gaussian, spectral_filter, refine):
    """The refined search.

    ``threshold="auto"`` picks the fixed search's ignore threshold from the
    cube's brightness and noise; ``components="auto"`` picks 2 to 4 from the
    cube's eigenvalues against its photon-noise level. With ``refine`` the
    fixed search's spectra (or, where it finds none, the cube's most extreme
    pixels) are improved on the whole cube: non-negative abundances and
    spectra in turn, then each spectrum pushed beyond the purest pixels while
    it stays non-negative and a single band, and no further than the other
    spectra let one be pushed. ``diagnostics`` holds the
    threshold used, ``residual_to_noise`` (about 1 when only noise is left),
    ``negative_fraction`` (pixels whose unconstrained abundances are not all
    positive), ``angles_to_fixed`` (degrees, per component), the residual by
    candidate count, and a one-line ``summary``. The components come
    ordered by peak channel, the fixed search's spectra with them. Raises ValueError for
    arguments it cannot take; a search that finds nothing returns status -1
    and empty spectra.
    """
    auto_k = _is_auto(components)
    auto_t = _is_auto(threshold)
    for name, value, auto in (("components", components, auto_k), ("threshold", threshold, auto_t)):
        if isinstance(value, str) and not auto:
            raise ValueError(f'{name} must be a number or "auto", not {value!r}')
    options = _options(2 if auto_k else components, 6, max_grey, 0.0 if auto_t else threshold, gaussian,
                       spectral_filter)
    asked = RefineOptions(auto_threshold=auto_t, auto_components=auto_k, max_components=LARGEST, refine=refine)
    status, k, spectra, fixed, diagnostics, messages = _core.find_refined_spectra(_cube(cube), options, asked)
    if spectra is None:
        spectra = np.zeros((0, 0))
    return UnmixResult(status, k, spectra, None, _text(messages), diagnostics, fixed)
