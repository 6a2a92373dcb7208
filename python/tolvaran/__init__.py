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
            "package (pip install --no-build-isolation . in the checkout, or scripts/test_python.sh) and run "
            "Python where the checkout's python/ folder is not on the path") from error
    raise

__all__ = ["METHODS", "UnmixResult", "find_spectra", "solve", "unmix", "__version__", "__build__"]

__version__ = _core.version()

try:
    from ._build import BUILD as __build__
except ImportError:  # built without setup.py's record (no git, or copied by hand)
    __build__ = f"{__version__}+unknown"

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


def _method_number(method) -> int:
    if isinstance(method, str):
        try:
            return METHODS[method.lower()]
        except KeyError:
            names = ", ".join(f'"{name}"' for name in METHODS)
            raise ValueError(f"unknown method {method!r}: use {names} or a number") from None
    return _int("method", method)


def _options(components, method, max_grey, threshold, gaussian, spectral_filter):
    """A run's options, checked, in the order the engine's calls take them."""
    return (
        _int("components", components),
        _method_number(method),
        _int("max_grey", max_grey),
        _real("threshold", threshold),
        _real("gaussian", gaussian),
        _int("spectral_filter", spectral_filter),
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


def _text(messages: bytes) -> str:
    return messages.decode("utf-8", errors="surrogateescape")


def unmix(cube: np.ndarray, components: int = 2, method: int | str = 6, max_grey: int = 4096,
          threshold: float = 0.1, gaussian: float = 0.0, spectral_filter: int = 1) -> UnmixResult:
    """A whole Tolvaran run on ``cube``: the same bits as its files and output.

    Parameters
    ----------
    cube : numpy.ndarray
        ``numpy.uint16``, (height, width, channels), the raw file's layout, in
        the machine's byte order. A C-contiguous cube is read in place; any
        other uint16 cube is copied first.
    components : int
        2 to 4 (``-n``); below 2 estimates the count (2 to 4); 5 or more runs
        no search (spectra and abundances of zeros).
    method : int or str
        ``-u``: 0 to 3 or ``"realtime"``, ``"lsq"``, ``"nnls"``,
        ``"weighted"`` (see :data:`METHODS`); any other number solves nothing,
        as Tolvaran's default 6.
    max_grey : int
        Top of the cube's grey scale (``-m``).
    threshold : float
        Ignore threshold of the search (``-t``).
    gaussian : float
        Standard deviation in pixels of the spatial smoothing (``-g``); 0 none.
    spectral_filter : int
        Side of the spectral filter (``-f``); it runs above 2.

    Returns
    -------
    UnmixResult
        ``spectra`` (float64, channels x K, the spectra file's values),
        ``abundances`` (uint16, height x width x K, the output file's),
        ``messages`` (Tolvaran's standard output), ``status`` (0, or -1 when
        the run failed before it would write its files: then the arrays are
        empty) and ``components`` (K).

    Raises
    ------
    ValueError
        For a cube that is not uint16 of three axes, and for arguments no run
        can take (sizes, grey scale, too few channels for the component
        bands), with Tolvaran's own line.
    MemoryError
        When the machine's memory cannot hold the run.

    See Also
    --------
    find_spectra : the spectra alone, and the refined search.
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
    """
    status, k, spectra, abundances, messages = _core.unmix(
        _cube(cube), *_options(components, method, max_grey, threshold, gaussian, spectral_filter)
    )
    return UnmixResult(status, k, spectra, abundances, _text(messages))


def find_spectra(cube: np.ndarray, components: int | str = 2, max_grey: int = 4096, threshold: float | str = 0.1,
                 gaussian: float = 0.0, spectral_filter: int = 1, refine: bool = False) -> UnmixResult:
    """The spectra of a whole run alone, without solving any abundance.

    With the defaults this is Tolvaran's own search, the spectra of
    :func:`unmix` with the same options. ``refine=True``,
    ``threshold="auto"`` or ``components="auto"`` run the refined search:
    ``threshold="auto"`` picks the fixed search's ignore threshold from the
    cube's brightness and noise (0.15 x the brightness of the brightest 1 % of
    pixels, never below 3 x that of the noise alone); ``components="auto"``
    picks the smallest count from 2 to 4 whose next eigenvalue of the
    noise-weighted cube is within 2.4 x the noise level; ``refine=True``
    improves the fixed search's spectra (or, where it finds none, the cube's
    most extreme pixels) on the whole cube: non-negative abundances and
    spectra in turn, then each spectrum pushed beyond the purest pixels while
    it stays non-negative and a single band, and no further than the other
    spectra let one be pushed.

    Parameters
    ----------
    cube : numpy.ndarray
        ``numpy.uint16``, (height, width, channels), as for :func:`unmix`.
    components : int or "auto"
        2 to 4; below 2 estimates the count as Tolvaran does; ``"auto"`` asks
        the refined search for it.
    max_grey, gaussian, spectral_filter
        As for :func:`unmix`.
    threshold : float or "auto"
        The search's ignore threshold (``-t``), or ``"auto"``.
    refine : bool
        Improve the spectra on the whole cube (the refined search).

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
        fixed search's spectra. A search that finds nothing returns status -1
        and empty spectra.

    Raises
    ------
    ValueError
        For arguments no run can take (as :func:`unmix`), and for a string
        other than ``"auto"``.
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
    """
    if refine or isinstance(threshold, str) or isinstance(components, str):
        return _refined(cube, components, max_grey, threshold, gaussian, spectral_filter, bool(refine))
    status, k, spectra, _, messages = _core.find_spectra(
        _cube(cube),
        _int("components", components),
        _int("max_grey", max_grey),
        _real("threshold", threshold),
        _real("gaussian", gaussian),
        _int("spectral_filter", spectral_filter),
    )
    return UnmixResult(status, k, spectra, None, _text(messages))


def solve(cube: np.ndarray, spectra: np.ndarray | UnmixResult, method: int | str = "nnls", max_grey: int = 4096,
          gaussian: float = 0.0, spectral_filter: int = 1) -> np.ndarray:
    """Abundances of every pixel for known spectra, before any 16-bit conversion.

    Parameters
    ----------
    cube : numpy.ndarray
        ``numpy.uint16``, (height, width, channels), as for :func:`unmix`.
    spectra : array_like or UnmixResult
        Channels x K (K 2 to 4), as :attr:`UnmixResult.spectra`, or a result
        itself. They are used as given: not scaled, not reordered.
    method : int or str
        As for :func:`unmix` (default ``"nnls"``).
    max_grey, gaussian, spectral_filter
        As for :func:`unmix`. A solve needs no bands, so any channel count
        will do.

    Returns
    -------
    numpy.ndarray
        float64, height x width x K.

    Raises
    ------
    ValueError
        For spectra that are not real numbers, not finite, a spectrum of
        zeros only or linearly dependent spectra, for spectra whose channel
        count is not the cube's, and for arguments no run can take.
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
    >>> tolvaran.solve(cube, np.ones((16, 2)))
    Traceback (most recent call last):
    ...
    ValueError: the spectra are linearly dependent: no method can tell their components apart
    """
    if isinstance(spectra, UnmixResult):
        spectra = spectra.spectra
    spectra = np.asarray(spectra)
    if np.iscomplexobj(spectra) or not np.issubdtype(spectra.dtype, np.number):
        raise ValueError(f"spectra must be real numbers, not {spectra.dtype}")
    spectra = np.ascontiguousarray(spectra, dtype=np.float64)
    # Spectra that are combinations of each other leave every method guessing
    # (least squares explodes, the others give zeros): say so instead.
    # (Checked after the core's own checks of sizes, values and zero spectra.)
    cube = _cube(cube)
    if (
        spectra.ndim == 2
        and 2 <= spectra.shape[1] <= 4
        and getattr(cube, "ndim", 0) == 3
        and spectra.shape[0] == cube.shape[2] >= spectra.shape[1]
        and np.all(np.isfinite(spectra))
        and np.all(spectra.any(axis=0))
        and np.linalg.matrix_rank(spectra) < spectra.shape[1]
    ):
        raise ValueError("the spectra are linearly dependent: no method can tell their components apart")
    status, abundances, messages = _core.solve(
        cube,
        spectra,
        _method_number(method),
        _int("max_grey", max_grey),
        _real("gaussian", gaussian),
        _int("spectral_filter", spectral_filter),
    )
    if status != 0:
        raise ValueError(_text(messages).strip() or "the spectra cannot be solved for")
    return abundances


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
    candidate count, and a one-line ``summary``. Raises ValueError for
    arguments it cannot take; a search that finds nothing returns status -1
    and empty spectra.
    """
    auto_k = _is_auto(components)
    auto_t = _is_auto(threshold)
    for name, value, auto in (("components", components, auto_k), ("threshold", threshold, auto_t)):
        if isinstance(value, str) and not auto:
            raise ValueError(f'{name} must be a number or "auto", not {value!r}')
    status, k, spectra, fixed, diagnostics, messages = _core.find_refined_spectra(
        _cube(cube),
        2 if auto_k else _int("components", components),
        _int("max_grey", max_grey),
        0.0 if auto_t else _real("threshold", threshold),
        _real("gaussian", gaussian),
        _int("spectral_filter", spectral_filter),
        auto_t,
        auto_k,
        4,
        refine,
    )
    if spectra is None:
        spectra = np.zeros((0, 0))
    return UnmixResult(status, k, spectra, None, _text(messages), diagnostics, fixed)
