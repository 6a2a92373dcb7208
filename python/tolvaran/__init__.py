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
import importlib.machinery
import numbers
import operator
import os
import pathlib

import numpy as np

try:
    from . import _core
except ImportError as error:
    # Python's own message here blames a circular import; the usual cause is
    # a checkout's python/ folder on the path, which holds no built engine.
    _here = pathlib.Path(__file__).parent
    if not [p for suffix in importlib.machinery.EXTENSION_SUFFIXES for p in _here.glob(f"_core*{suffix}")]:
        raise ImportError(
            f"tolvaran is imported from {_here}, which has no built engine (tolvaran._core): install the "
            "package (pip install --no-build-isolation . in the checkout, or scripts/test/test_python.sh) and run "
            "Python where the checkout's python/ folder is not on the path") from error
    raise

__all__ = ["METHODS", "NO_METHOD", "Options", "RefineOptions", "UnmixResult", "find_spectra", "solve", "unmix",
           "__version__", "__build__"]

__version__ = _core.version()

try:
    from ._build import BUILD as __build__
except ImportError:  # built without setup.py's record (no git, or copied by hand)
    __build__ = f"{__version__}+unknown"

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


def _options(components=2, method=6, max_grey=4096, threshold=0.1, gaussian=0.0, spectral_filter=1,
             search_pixels=0) -> Options:
    """A run's options, checked."""
    return Options(
        components=_int("components", components),
        method=_method_number(method),
        max_grey=_int("max_grey", max_grey),
        threshold=_real("threshold", threshold),
        gaussian=_real("gaussian", gaussian),
        spectral_filter=_int("spectral_filter", spectral_filter),
        search_pixels=_search_pixels(search_pixels),
    )


def _search_pixels(value) -> int:
    """The bound on the fixed search's samples (0 or None: none), checked."""
    if value is None:
        return 0
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"search_pixels must be an integer, not {type(value).__name__}")
    value = operator.index(value)
    if not 0 <= value < 1 << 63:
        raise ValueError(f"search_pixels must be 0 (no bound) or more pixels, below 2^63, not {value}")
    return value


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


def _prepared(cube, channel_axis, axes, offset, gain, max_grey, fit=True):
    """The cube as the engine takes it, the grey scale, and the detector's description.

    Without ``fit`` the description is only the offset's and the grey scale's:
    the gain is checked but not estimated (no fit is judged by it).
    """
    from . import camera

    cube = camera.to_yxc(cube, channel_axis, axes)
    if not isinstance(cube, np.ndarray) or cube.dtype != np.uint16 or cube.ndim != 3 or cube.size == 0:
        # The core refuses it, in its own words; "auto" then means Tolvaran's default.
        return _cube(cube), (4096 if _is_auto(max_grey) else max_grey), None
    usable_gain = _is_auto(gain) or (isinstance(gain, numbers.Real) and not isinstance(gain, bool) and gain > 0)
    # One pass of the engine for the offset's estimate and the grey scale alike.
    scan = camera.dark_scan(cube) if _is_auto(offset) else None
    if fit or not usable_gain:
        corrected, report = camera.detector(cube, offset, gain, scan=scan)  # a gain it cannot take is refused there
    else:
        corrected, report = camera.subtract_offset(cube, offset, scan)
    if _is_auto(max_grey):
        # The scale of what the camera gave, before the offset went.
        max_grey, scale = camera.auto_max_grey(cube, scan)
        report.update(scale)
    else:
        report.update({"max_grey": max_grey, "max_grey_from": "given"})
    return _cube(corrected), max_grey, report


def _fit(cube, spectra, abundances, report, diagnostics=None, blind=False):
    """(residual, summary, warning) of a fit, for a result; ``blind``: spectra found blind,
    whose evidence in the data is weighed too."""
    from . import camera

    if report is None or abundances is None or spectra is None or spectra.size == 0 or abundances.size == 0:
        return None, None, None
    residual = camera.residual_map(cube, spectra, abundances, report["gain"], report["read_noise"])
    total = camera.pixel_totals(cube)
    summary = camera.residual_summary(residual, cube, report["gain"], report["read_noise"], total)
    summary.update(camera.misfit(cube, spectra, abundances, report["gain"], report["read_noise"], total))
    if blind:
        summary.update(camera.blind_evidence(cube, spectra, report["gain"], report["read_noise"], abundances))
    return residual, summary, camera.fit_warning(summary, spectra, diagnostics, blind)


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


def unmix(cube: np.ndarray, *, components: int = 2, method: int | str = "nnls", max_grey: int | str = "auto",
          threshold: float = 0.1, gaussian: float = 0.0, spectral_filter: int = 1, channel_axis: int | None = None,
          axes: str | None = None, offset: float | str | np.ndarray | None = "auto",
          gain: float | str = "auto", search_pixels: int | None = None) -> UnmixResult:
    """A whole Tolvaran run on ``cube``: the same bits as its files and output.

    Every option after ``cube`` is a keyword.

    Parameters
    ----------
    cube : numpy.ndarray
        ``numpy.uint16``, (height, width, channels), the raw file's layout, in
        the machine's byte order (another layout is named by ``channel_axis``
        or ``axes``). A C-contiguous cube is read in place; any other uint16
        cube is copied first.
    components : int
        2 to 4 (``-n``); below 2 estimates the count (2 to 4). 5 to 8 are no
        Tolvaran run: the refined search's spectra (:func:`find_spectra`,
        ordered by peak) and the library's solve of 5 to 8 spectra, whose
        abundances are converted to 16 bits as Tolvaran converts its own
        (cut to the whole number towards zero); its methods are ``"lsq"`` and
        ``"nnls"`` (or ``"none"``): the real-time and weighted methods are
        Tolvaran's own, for 2 to 4 spectra.
    method : int or str
        ``-u``: 0 to 3 or ``"realtime"``, ``"lsq"``, ``"nnls"`` (the
        default), ``"weighted"`` (see :data:`METHODS`), or ``"none"`` (or a
        number outside 0 to 3, as Tolvaran's default ``-u6``: spectra only,
        zero abundances).
    max_grey : int or "auto"
        Top of the cube's grey scale (``-m``); ``"auto"`` (the default): 4096,
        16384 or 65536, the smallest that holds the data's maximum.
    threshold : float
        Ignore threshold of the search (``-t``).
    gaussian : float
        Standard deviation in pixels of the spatial smoothing (``-g``); 0 none.
    spectral_filter : int
        Side of the spectral filter (``-f``); it runs above 2.
    channel_axis : int or None
        The channels' axis of a cube that is not (height, width, channels);
        the other two axes keep their order.
    axes : str or None
        The cube's layout as three letters, e.g. ``"CYX"``; give this or
        ``channel_axis``, not both. Without either, a cube that looks
        channel-first (its first axis at most half of each of the others, as
        ``tifffile.imread`` returns a lambda stack) or whose last axis is
        longer than :data:`tolvaran.camera.CHANNEL_LIMIT` is refused: its
        layout must be named.
    offset : float, array_like, "auto" or None
        The detector's offset in counts: a number, one per channel, a dark
        frame (height x width, or the cube's shape), None (none), or
        ``"auto"`` (the default: the darkest pixels' level, only where the
        data never reach zero and it stands clear of their noise, so that an
        offset-free cube is left as it is). The run sees the cube with the
        offset taken away.
    gain : float or "auto"
        Counts per photon, or ``"auto"`` (the default: from the mean-variance
        relation of the cube's noise). Offset and gain are reported in
        ``detector`` and set the noise the residual is measured against.
    search_pixels : int or None
        The most pixels the search samples; None or 0 (the default): no
        bound, Tolvaran's grid of every second line and column. Where that
        grid would hold more, the search samples one pixel of every s x s
        block (its top left), s the smallest step whose grid holds at most
        ``search_pixels``: a choice that depends on the cube's sizes alone,
        the one :func:`tolvaran.dask.unmix` makes with the same bound, so the
        two give the same bits. Tolvaran's own files are those of no bound.

    Returns
    -------
    UnmixResult
        ``spectra`` (float64, channels x K, the spectra file's values),
        ``abundances`` (uint16, height x width x K, the output file's),
        ``messages`` (Tolvaran's standard output), ``status`` (0, or -1 when
        the run failed before it would write its files: then the arrays are
        empty) and ``components`` (K); ``detector`` (the offset, gain and grey
        scale used) and, when a method solved the pixels, ``residual``,
        ``residual_summary`` and ``warning``.

    Raises
    ------
    ValueError
        For a cube that is not uint16 of three axes, a layout that would have
        to be guessed, ``components`` above 8, 5 to 8 with the real-time or
        weighted method, a search that finds no 5 to 8 spectra, an unknown method name, an
        offset or gain it cannot use, and for arguments no run can take
        (sizes, grey scale, too few channels for the component bands), with
        Tolvaran's own line.
    TypeError
        For a cube that is not a numpy array, or an option that is not a
        number where one is needed.
    MemoryError
        When the machine's memory cannot hold the run.

    See Also
    --------
    find_spectra : the spectra alone, the refined search, known plus free.
    solve : abundances for known spectra.

    Examples
    --------
    >>> import numpy as np, tolvaran
    >>> channel = np.arange(16)
    >>> truth = np.stack([np.exp(-0.5 * ((channel - 4) / 2.0) ** 2),
    ...                   np.exp(-0.5 * ((channel - 11) / 2.0) ** 2)], axis=1)
    >>> share = np.linspace(0, 1, 32)  # pure at the left and right edges, mixed between
    >>> amounts = np.stack([1000 * (1 - share), 1000 * share], axis=-1) * np.ones((32, 1, 1))
    >>> cube = np.rint(amounts @ truth.T).astype(np.uint16)  # 32 x 32 pixels, 16 channels
    >>> run = tolvaran.unmix(cube, components=2, method="nnls")
    >>> run.status, run.components, run.spectra.shape, run.abundances.shape
    (0, 2, (16, 2), (32, 32, 2))
    >>> np.argmax(run.spectra, axis=0)  # each component's peak channel
    array([ 4, 11])
    >>> run.abundances[0, 0], run.abundances[0, 31]  # the pure edges
    (array([995,   0], dtype=uint16), array([  0, 978], dtype=uint16))
    >>> run.detector["max_grey"], run.detector["max_grey_from"]
    (4096, 'auto: data maximum 1000, 12-bit scale')
    >>> print(run.detector["offset_from"])  # no camera pedestal in these counts
    auto: ... (no pedestal found: nothing subtracted)
    """
    number = _method_number(method)
    if not isinstance(components, str) and _int("components", components) > FIXED_LARGEST:
        return _unmix_wide(cube, components, number, max_grey, threshold, gaussian, spectral_filter, channel_axis,
                           axes, offset, gain, search_pixels)
    cube, max_grey, report = _prepared(cube, channel_axis, axes, offset, gain, max_grey)
    status, k, spectra, abundances, messages = _core.unmix(
        cube, _options(components, number, max_grey, threshold, gaussian, spectral_filter, search_pixels)
    )
    solved = abundances if 0 <= number <= 3 and status == 0 else None
    residual, summary, warning = _fit(cube, spectra, solved, report, blind=True)
    return UnmixResult(status, k, spectra, abundances, _text(messages), residual=residual, residual_summary=summary,
                       warning=warning, detector=report)


def _output_values(abundances: np.ndarray) -> np.ndarray:
    """Abundances as Tolvaran writes them: the whole number towards zero, its low 16 bits; 0 where not finite."""
    finite = np.isfinite(abundances) & (np.abs(abundances) < 2.0**63)
    whole = np.trunc(np.where(finite, abundances, 0.0)).astype(np.int64)
    return (whole & 0xFFFF).astype(np.uint16)


def _unmix_wide(cube, components, number, max_grey, threshold, gaussian, spectral_filter, channel_axis, axes, offset,
                gain, search_pixels):
    """unmix for 5 to 8 components: the refined search, then the library's wide solve."""
    if components > LARGEST:
        raise ValueError(f"unmix finds 2 to {LARGEST} components, not {components}")
    if number in (0, 3):
        raise ValueError(f"the real-time and weighted methods are Tolvaran's own, for 2 to {FIXED_LARGEST} spectra; "
                         f"{components} components are solved by \"lsq\" or \"nnls\"")
    cube, max_grey, report = _prepared(cube, channel_axis, axes, offset, gain, max_grey)
    # The cube is offset-free and (Y, X, C) from here: the detector is this run's.
    found = find_spectra(cube, components=components, max_grey=max_grey, threshold=threshold, gaussian=gaussian,
                         spectral_filter=spectral_filter, axes="YXC", offset=None, gain=1.0, residual=False,
                         search_pixels=search_pixels)
    spectra = found.spectra
    if found.status != 0 or spectra.shape[1] != components or not spectra.any(axis=0).all() \
            or np.linalg.matrix_rank(spectra) < components:
        text = " ".join(found.messages.split()) or "no independent spectra found"
        raise ValueError(f"the refined search found no {components} spectra to solve for: {text}")
    if number not in (1, 2):  # "none": spectra only, as Tolvaran's -u6
        abundances = np.zeros((*cube.shape[:2], components), np.uint16)
        return dataclasses.replace(found, abundances=abundances, detector=report)
    solved, _ = _solve_as_is(cube, spectra, number, max_grey, gaussian, spectral_filter)
    residual, summary, warning = _fit(cube, spectra, solved, report, blind=True)
    return dataclasses.replace(found, abundances=_output_values(solved), residual=residual,
                               residual_summary=summary, warning=warning, detector=report)


def find_spectra(cube: np.ndarray, *, components: int | str = 2, max_grey: int | str = "auto",
                 threshold: float | str = 0.1, gaussian: float = 0.0, spectral_filter: int = 1, refine: bool = False,
                 channel_axis: int | None = None, axes: str | None = None,
                 offset: float | str | np.ndarray | None = "auto", gain: float | str = "auto",
                 known: np.ndarray | UnmixResult | None = None, free: int = 0,
                 library: str | os.PathLike | None = None, wavelengths: np.ndarray | None = None,
                 residual: bool = True, search_pixels: int | None = None) -> UnmixResult:
    """The spectra of a whole run alone, without solving any abundance.

    With the defaults this is Tolvaran's own search, the spectra of
    :func:`unmix` with the same options. ``refine=True``,
    ``threshold="auto"`` or ``components="auto"`` run the refined search:
    ``threshold="auto"`` picks the fixed search's ignore threshold from the
    cube's brightness and noise (0.15 x the brightness of the brightest 1 % of
    pixels, never below 3 x that of the noise alone); ``components="auto"``
    counts (2 to 8) the dimensions of the cube's spectra that stand above
    the noise neighbouring pixels show (half the covariance of their
    differences: photon, read and fixed-pattern noise alike), a flat
    spectrum (an offset left in every channel) never counted; ``refine=True``
    improves the fixed search's spectra (or, where it finds none, the cube's
    most extreme pixels) on the whole cube, each pixel there the mean of its
    neighbours within the noise less the floor a clipped offset leaves:
    non-negative abundances and spectra in turn, then each spectrum pushed
    beyond the purest pixels while it stays non-negative and a single band,
    and no further than the other spectra let one be pushed, then polished
    in all channels with every spectrum held to one band. ``components`` 5
    to 8 always take the refined search (the fixed one finds 2 to 4). The
    refined search's spectra are ordered by peak channel.

    ``known`` (channels x K0 spectra, or a result) with ``free=N``: the known
    spectra held fixed and N more found blind, every spectrum solved
    together; the known ones keep their order, the found ones follow by
    peak, each described in ``found``.

    Every option after ``cube`` is a keyword.

    Parameters
    ----------
    cube : numpy.ndarray
        ``numpy.uint16``, (height, width, channels), as for :func:`unmix`.
    components : int or "auto"
        2 to 4 for the fixed search; below 2 estimates the count as Tolvaran
        does; 5 to 8 always take the refined search; ``"auto"`` asks the
        refined search for the count (2 to 8).
    max_grey : int or "auto"
        As for :func:`unmix`.
    threshold : float or "auto"
        The search's ignore threshold (``-t``), or ``"auto"``.
    gaussian, spectral_filter
        As for :func:`unmix`.
    refine : bool
        Improve the spectra on the whole cube (the refined search).
    channel_axis, axes, offset, gain
        As for :func:`unmix`: the cube's layout and the detector; offset and
        gain are reported in ``detector`` and set the noise the residual is
        measured against.
    known : array_like, UnmixResult or None
        Spectra held fixed (channels x K0, or a result's), or None for a
        blind search.
    free : int
        How many more spectra to find blind beside ``known`` (K0 + ``free``
        2 to 8).
    library : str, os.PathLike or None
        A folder of spectra CSVs: each found component's closest one is named
        in ``found`` (with ``known``).
    wavelengths : array_like or None
        The stack's wavelengths in nm, one per channel, for ``library`` and
        the found peaks (with ``known``).
    residual : bool
        Solve every pixel (non-negative) for the spectra found, for
        ``residual``, ``residual_summary`` and ``warning`` (default True).
    search_pixels : int or None
        A bound on the pixels the searches see; None or 0 (the default):
        none. The fixed search samples as :func:`unmix` does with the same
        bound; the refined and the known-plus-free searches (and the
        detector's estimate for them) see every t-th line and column, t the
        smallest step that leaves at most ``search_pixels`` pixels (the whole
        cube when it holds no more), and then refuse ``gaussian``. The
        choice depends on the cube's sizes alone: :func:`tolvaran.dask.find_spectra`
        with the same bound gives the same bits.

    Returns
    -------
    UnmixResult
        ``abundances`` is None. After the refined search ``diagnostics``
        holds the ``threshold`` used, ``residual_to_noise`` (the
        non-negative fit's residual over the noise level, about 1 when only
        noise is left), ``negative_fraction`` (of the pixels above the noise,
        those whose unconstrained abundances are not all positive),
        ``angles_to_fixed`` (degrees between the fixed search's and the
        returned spectra), ``residual_by_count``, ``iterations``,
        ``fixed_found`` and a one-line ``summary``; ``fixed_spectra`` holds the
        fixed search's spectra. ``detector`` describes the offset, gain and
        grey scale used; with ``residual``, ``residual``,
        ``residual_summary`` and ``warning`` the fit; with ``known``,
        ``found`` each found component's peak (and closest library spectrum).
        A search that finds nothing returns status -1 and empty spectra.

    Raises
    ------
    ValueError
        For arguments no run can take (as :func:`unmix`), for a string
        other than ``"auto"``, for ``free`` without ``known``, and for known
        spectra that do not fit the cube.
    MemoryError
        When the machine's memory cannot hold the search.

    Examples
    --------
    >>> import numpy as np, tolvaran
    >>> channel = np.arange(16)
    >>> truth = np.stack([np.exp(-0.5 * ((channel - 4) / 2.0) ** 2),
    ...                   np.exp(-0.5 * ((channel - 11) / 2.0) ** 2)], axis=1)
    >>> share = np.linspace(0, 1, 32)  # pure at the left and right edges, mixed between
    >>> amounts = np.stack([1000 * (1 - share), 1000 * share], axis=-1) * np.ones((32, 1, 1))
    >>> cube = np.rint(amounts @ truth.T).astype(np.uint16)  # 32 x 32 pixels, 16 channels
    >>> found = tolvaran.find_spectra(cube, components=0)  # Tolvaran estimates the count
    >>> found.components, found.abundances
    (2, None)
    >>> refined = tolvaran.find_spectra(cube, components=2, threshold="auto", refine=True)
    >>> np.argmax(refined.spectra, axis=0), sorted(refined.diagnostics)[:3]
    (array([ 4, 11]), ['angles_to_fixed', 'fixed_found', 'iterations'])
    >>> one_known = tolvaran.find_spectra(cube, known=truth[:, :1], free=1)
    >>> one_known.components, np.argmax(one_known.spectra, axis=0)
    (2, array([ 4, 11]))
    """
    search_pixels = _search_pixels(search_pixels)
    if search_pixels and (known is not None or refine or isinstance(threshold, str) or isinstance(components, str)
                          or _int("components", components) > FIXED_LARGEST):
        from . import _sample, camera

        whole = camera.to_yxc(cube, channel_axis, axes)
        cube = _sample.thinned(whole, search_pixels, _real("gaussian", gaussian))
        offset = _sample.thinned_frame(offset, whole, search_pixels)
        channel_axis, axes = None, "YXC"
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
        options = _options(components, 6, max_grey, threshold, gaussian, spectral_filter, search_pixels)
        status, k, spectra, _, messages = _core.find_spectra(cube, options)
        found = UnmixResult(status, k, spectra, None, _text(messages))
    fits = (None, None, None)
    if residual and report is not None and found.status == 0 and found.spectra.size and found.spectra.any(axis=0).all() \
            and np.linalg.matrix_rank(found.spectra) == found.spectra.shape[1]:
        abundances, _ = _solve_as_is(cube, found.spectra, "nnls", max_grey, gaussian, spectral_filter)
        fits = _fit(cube, found.spectra, abundances, report, found.diagnostics, blind=True)
    return dataclasses.replace(found, residual=fits[0], residual_summary=fits[1], warning=fits[2], detector=report)


def solve(cube: np.ndarray, spectra: np.ndarray | UnmixResult, *, method: int | str = "nnls",
          max_grey: int | str = "auto", gaussian: float = 0.0, spectral_filter: int = 1,
          channel_axis: int | None = None, axes: str | None = None,
          offset: float | str | np.ndarray | None = "auto", gain: float | str = "auto",
          full: bool = False, blind: bool = False) -> np.ndarray | UnmixResult:
    """Abundances of every pixel for known spectra, before any 16-bit conversion.

    The spectra are not reordered. Each is solved for at a peak of 1 and its
    abundances scaled back, so the result is that of the spectra as given,
    whatever their scale (spectra with a peak of 1, as a run's, give the
    methods' own bits). Every option after ``spectra`` is a keyword.

    Parameters
    ----------
    cube : numpy.ndarray
        ``numpy.uint16``, (height, width, channels), as for :func:`unmix`.
    spectra : array_like or UnmixResult
        Channels x K (K 2 to 8, at most the channels; 5 to 8 by ``"lsq"`` or
        ``"nnls"``), as :attr:`UnmixResult.spectra`, or a result itself.
    method : int or str
        As for :func:`unmix` (default ``"nnls"``).
    max_grey, gaussian, spectral_filter
        As for :func:`unmix`. A solve needs no bands, so any channel count
        will do.
    channel_axis : int or None
        The channels' axis of a cube that is not (height, width, channels);
        the other two axes keep their order.
    axes : str or None
        The cube's layout as three letters, e.g. ``"CYX"``; give this or
        ``channel_axis``, not both. Without either, a cube that looks
        channel-first (its first axis at most half of each of the others, as
        ``tifffile.imread`` returns a lambda stack) or whose last axis is
        longer than :data:`tolvaran.camera.CHANNEL_LIMIT` is refused: its
        layout must be named.
    offset, gain
        As for :func:`unmix`.
    full : bool
        Return an :class:`UnmixResult` holding the abundances with the
        residual and the detector, in place of the bare array.
    blind : bool
        The spectra were found blind (by :func:`find_spectra`): with
        ``full``, the warning also weighs the evidence the data hold for them
        (see :func:`tolvaran.camera.blind_evidence`).

    Returns
    -------
    numpy.ndarray or UnmixResult
        float64, height x width x K; with ``full`` an :class:`UnmixResult`
        whose ``abundances`` they are.

    Raises
    ------
    ValueError
        For spectra that are not real numbers of two dimensions, a value that
        is not finite, a spectrum without a value above 0 or linearly
        dependent spectra (with the words of :func:`tolvaran.dask.solve` and
        the C++ library), for spectra whose channel count is not the cube's,
        and for arguments no run can take.
    MemoryError
        When the machine's memory cannot hold the solve.

    Examples
    --------
    >>> import numpy as np, tolvaran
    >>> channel = np.arange(16)
    >>> truth = np.stack([np.exp(-0.5 * ((channel - 4) / 2.0) ** 2),
    ...                   np.exp(-0.5 * ((channel - 11) / 2.0) ** 2)], axis=1)
    >>> share = np.linspace(0, 1, 32)  # pure at the left and right edges, mixed between
    >>> amounts = np.stack([1000 * (1 - share), 1000 * share], axis=-1) * np.ones((32, 1, 1))
    >>> cube = np.rint(amounts @ truth.T).astype(np.uint16)  # 32 x 32 pixels, 16 channels
    >>> amounts = tolvaran.solve(cube, truth, method="nnls")
    >>> amounts.dtype, amounts.shape
    (dtype('float64'), (32, 32, 2))
    >>> np.round(amounts[5, 0]), np.round(amounts[5, 31])
    (array([1000.,    0.]), array([   0., 1000.]))
    >>> tolvaran.solve(cube, 2 * truth, method="nnls")[5, 0].round()  # spectra at twice the scale
    array([500.,   0.])
    >>> tolvaran.solve(cube, np.ones((16, 2)))
    Traceback (most recent call last):
    ...
    ValueError: ...linearly dependent...
    """
    spectra = _spectra(spectra)
    cube, max_grey, report = _prepared(cube, channel_axis, axes, offset, gain, max_grey, fit=full)
    abundances, messages = _solve_as_is(cube, spectra, method, max_grey, gaussian, spectral_filter)
    if not full:
        return abundances
    residual, summary, warning = _fit(cube, spectra, abundances, report, blind=bool(blind))
    return UnmixResult(0, spectra.shape[1], spectra, abundances, _text(messages), residual=residual,
                       residual_summary=summary, warning=warning, detector=report)


def _solve_as_is(cube, spectra, method, max_grey, gaussian, spectral_filter):
    """(abundances, messages) of the cube as it is (already prepared: no layout, offset or gain
    to apply), as solve gives them."""
    options = _options(2, method, max_grey, 0.1, gaussian, spectral_filter)  # K is the spectra's
    status, abundances, messages = _core.solve(_cube(cube), _spectra(spectra), options)
    if status != 0:
        raise ValueError(_text(messages).strip() or "the spectra cannot be solved for")
    return abundances, messages


def _is_auto(value) -> bool:
    return isinstance(value, str) and value.lower() == "auto"


def _refined(cube, components, max_grey, threshold, gaussian, spectral_filter, refine):
    """The refined search.

    ``threshold="auto"`` picks the fixed search's ignore threshold from the
    cube's brightness and noise; ``components="auto"`` counts 2 to 8 from the
    cube's spectra against the noise its neighbouring pixels show. With ``refine`` the
    fixed search's spectra (or, where it finds none, the cube's most extreme
    pixels) are improved on the whole cube (each pixel the mean of its
    neighbours within the noise, less the floor a clipped offset leaves):
    non-negative abundances and spectra in turn, then each spectrum pushed
    beyond the purest pixels while it stays non-negative and a single band,
    and no further than the other spectra let one be pushed, then polished in
    all channels with every spectrum held to one band. ``diagnostics`` holds the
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
