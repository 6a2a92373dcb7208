"""The unmixing of :func:`tolvaran.unmix` on a Dask cluster, for cubes no one machine holds.

    import dask.array as da
    import tolvaran.dask

    cube = da.from_zarr("cube.zarr/0")          # (height, width, channels) uint16
    spectra, abundances = tolvaran.dask.unmix(cube, components=4, method=2)
    abundances.to_zarr("abundances.zarr")       # computed chunk by chunk

The results are those of a whole ``Tolvaran`` run on the same cube, bit for
bit. No task holds the whole cube: the search gathers only what it reads (the
sample grid's pixels, then the pixels of the regions it chose), the piece
computed for each chunk reads the reach its filters and method need, and the
abundances stay a lazy array of the input's chunks. The calling process
holds the search: the sample grid's values (a quarter of the pixels), put
into the engine's planes piece by piece as they arrive, and its tables.

``search_pixels`` bounds that grid, whatever the cube's size: the search then
samples one pixel of every s x s block, s the smallest step whose grid holds
at most that many pixels, a choice that depends on the cube's sizes alone.
:func:`tolvaran.unmix` and :func:`tolvaran.find_spectra` take the same bound
and give the same bits; with no bound (the default) the results are
``Tolvaran``'s own. :func:`find_spectra` runs the refined and the
known-plus-free searches on the sample the bound leaves.
"""

from __future__ import annotations

import os
from collections.abc import Callable

import dask
import dask.array as da
import numpy as np

from . import _core, _options, _spectra

__all__ = ["BlockSolver", "Plan", "check", "find_spectra", "plan", "solve", "unmix"]

_pieces = _core.pieces


def _array(array) -> da.Array:
    if not isinstance(array, da.Array):
        array = da.asarray(array)
    if array.ndim != 3:
        raise ValueError(f"the array must have three dimensions (height, width, channels), not {array.ndim}")
    if array.dtype != np.uint16:
        raise ValueError(f"the array must hold uint16 values, not {array.dtype}")
    if array.shape[0] == 0 or array.shape[1] == 0 or array.shape[2] == 0:
        raise ValueError(f"the array is empty: {array.shape}")
    # Each chunk needs its pixels' whole spectra.
    if len(array.chunks[2]) != 1:
        array = array.rechunk({2: -1})
    return array


def _offsets(sizes):
    return np.concatenate([[0], np.cumsum(sizes)]).astype(int).tolist()


def _blocks(array: da.Array):
    """(index, rect) of every chunk of the first two axes, lines outer."""
    tops = _offsets(array.chunks[0])
    lefts = _offsets(array.chunks[1])
    for i, height in enumerate(array.chunks[0]):
        for j, width in enumerate(array.chunks[1]):
            yield (i, j), (tops[i], lefts[j], height, width)


def _window(array: da.Array, rect):
    top, left, height, width = rect
    return array[top : top + height, left : left + width, :]


def _filtered_grid(raw, raw_rect, shape, options, rect, step):
    values = _pieces.filtered(np.ascontiguousarray(raw), raw_rect, shape[0], shape[1], options, rect)
    top, left = rect[0], rect[1]
    return np.ascontiguousarray(values[(-top) % step :: step, (-left) % step :: step])


def _tiled(rows) -> da.Array:
    """Blocks laid out as the chunks they stand for, lines outer."""
    return da.concatenate([da.concatenate(row, axis=1) for row in rows], axis=0)


def _grid_start(begin, step):
    """The first grid line (or column) at or after image line `begin`."""
    return (begin + step - 1) // step


def _grid_count(begin, size, step):
    """Grid lines (or columns) in [begin, begin + size)."""
    return len(range((-begin) % step, size, step))


def _grid_pieces(array: da.Array, options):
    """(grid line, grid column, lazy piece) of every chunk holding grid pixels: its grid pixels' filtered
    values, in the cube's type when no filter changes them."""
    shape = array.shape
    step = _pieces.search_step(options, shape[0], shape[1])
    filtered = options.gaussian > 0.0 or options.spectral_filter > 2
    pieces = []
    for _, rect in _blocks(array):
        top, left, height, width = rect
        lines, columns = _grid_count(top, height, step), _grid_count(left, width, step)
        if lines == 0 or columns == 0:
            continue  # a chunk narrower than the step may hold none
        if filtered:
            reach = _pieces.filter_reach(options, shape[0], shape[1], rect)
            piece = dask.delayed(_filtered_grid, pure=True)(_window(array, reach), reach, shape, options, rect, step)
        else:
            piece = _window(array, rect)[(-top) % step :: step, (-left) % step :: step, :]
        pieces.append((_grid_start(top, step), _grid_start(left, step), piece))
    return pieces


def _client():
    try:
        from distributed import get_client

        return get_client()
    except (ImportError, ValueError):
        return None


def _build_grid(builder, pieces, batch=8, progress=None):
    """Each piece into `builder` as it arrives: the caller never holds more than the pieces in flight.
    progress(done, total), when given, hears of every piece."""
    total = len(pieces)
    progress = progress or (lambda done, total: None)
    client = _client()
    if client is not None:
        from distributed import as_completed

        futures = client.compute([piece for _, _, piece in pieces])
        where = {future.key: (top, left) for future, (top, left, _) in zip(futures, pieces)}
        arriving = as_completed(futures, with_results=True)
        del pieces, futures
        for done, (future, values) in enumerate(arriving, 1):
            top, left = where[future.key]
            builder.add(top, left, np.ascontiguousarray(values))
            del values
            future.release()
            progress(done, total)
        return
    # No cluster: a few pieces at a time with the default scheduler.
    for at in range(0, len(pieces), batch):
        some = pieces[at : at + batch]
        for (top, left, _), values in zip(some, dask.compute(*[piece for _, _, piece in some])):
            builder.add(top, left, np.ascontiguousarray(values))
        progress(min(at + batch, total), total)


def _solved(raw, raw_rect, shape, options, spectra, rect, to_output):
    planes = np.moveaxis(raw, 2, 0)
    if not raw.flags.c_contiguous and planes.flags.c_contiguous:
        # A store of axes c, y, x read as (lines, columns, channels): its planes as they are, no reordering.
        _, values, _ = _pieces.solve_planes(planes, raw_rect, shape[0], shape[1], options, spectra, rect, to_output)
    else:
        _, values, _ = _pieces.solve(np.ascontiguousarray(raw), raw_rect, shape[0], shape[1], options, spectra, rect,
                                     to_output)
    return values


def _abundances(array: da.Array, options, spectra: np.ndarray, to_output: bool) -> da.Array:
    shape = array.shape
    k = spectra.shape[1]
    dtype = np.uint16 if to_output else np.float64
    rows = []
    for i, height in enumerate(array.chunks[0]):
        rows.append([None] * len(array.chunks[1]))
    for (i, j), rect in _blocks(array):
        reach = _pieces.solve_reach(options, shape[0], shape[1], rect)
        piece = dask.delayed(_solved, pure=True)(_window(array, reach), reach, shape, options, spectra, rect, to_output)
        rows[i][j] = da.from_delayed(piece, (rect[2], rect[3], k), dtype=dtype)
    return _tiled(rows)


def _last_pixel(shape, options):
    """The image's last pixel and the window its abundances need."""
    rect = (shape[0] - 1, shape[1] - 1, 1, 1)
    return rect, _pieces.solve_reach(options, shape[0], shape[1], rect)


def _last_pixel_status(shape, options, spectra: np.ndarray, raw) -> int:
    """The method's result on the image's last pixel (`raw` its window's values): a whole run's result."""
    rect, reach = _last_pixel(shape, options)
    status, _, _ = _pieces.solve(np.ascontiguousarray(raw), reach, shape[0], shape[1], options, spectra, rect, True)
    return status


class BlockSolver:
    """Solves a plan's abundances one chunk's piece at a time; small, sent to the workers."""

    def __init__(self, shape, options, components, solve_spectra, source):
        self.shape = shape
        self.options = options
        self.components = components
        self.solve_spectra = solve_spectra  # the search's order, the one the methods solve with; None: no method
        self.source = source  # the planes' order after the ordering by peak; None: as solved

    def reach(self, rect):
        """The window of the image that :meth:`block` reads for `rect`."""
        return _pieces.solve_reach(self.options, self.shape[0], self.shape[1], rect)

    def block(self, raw, raw_rect, rect) -> np.ndarray:
        """The abundances of `rect` (lines, columns, K; uint16 as the output file's values) from `raw`, the
        values of raw_rect = :meth:`reach` of it."""
        if self.solve_spectra is None:
            return np.zeros((rect[2], rect[3], self.components), np.uint16)
        values = _solved(raw, raw_rect, self.shape, self.options, self.solve_spectra, rect, True)
        return values if self.source is None else np.ascontiguousarray(values[:, :, self.source])


class Plan:
    """What :func:`unmix` found before any abundance is solved.

    ``spectra`` is the spectra file's table (channels x K); ``components`` K;
    ``regions`` the regions, (top, left, height, width), in the search's order;
    ``messages`` the search's lines; ``solver`` solves single pieces.
    """

    def __init__(self, array, options, components, spectra, solve_spectra, source, regions, messages):
        self.array = array
        self.options = options
        self.components = components
        self.spectra = spectra
        self.regions = regions
        self.messages = messages
        self.solver = BlockSolver(array.shape, options, components, solve_spectra, source)

    def abundances(self) -> da.Array:
        """The abundances as a lazy array of the input's chunks."""
        shape = self.array.shape
        chunks = (self.array.chunks[0], self.array.chunks[1], (self.components,))
        if self.solver.solve_spectra is None:
            return da.zeros(shape[:2] + (self.components,), dtype=np.uint16, chunks=chunks)
        planes = _abundances(self.array, self.options, self.solver.solve_spectra, True)
        return planes if self.solver.source is None else planes[:, :, self.solver.source]


def _checked(array, components, method, max_grey, threshold, gaussian, spectral_filter, search_pixels=None):
    array = _array(array)
    options = _options(components, method, max_grey, threshold, gaussian, spectral_filter, search_pixels)
    refusal = _pieces.run_refusal(*array.shape, options)
    if refusal:
        raise ValueError(refusal.strip())
    return array, options


def check(array: da.Array, *, components: int = 2, method: int | str = 6, max_grey: int = 4096,
          threshold: float = 0.1, gaussian: float = 0.0, spectral_filter: int = 1,
          search_pixels: int | None = None) -> None:
    """Raises what :func:`tolvaran.unmix` would raise for a cube of ``array``'s shape and these options.

    Reads no chunk: a cluster run can refuse its arguments before any work.

    Parameters
    ----------
    array : dask.array.Array
        uint16, (height, width, channels), as for :func:`plan`.
    components : int
        2 to 4 (``-n``); below 2 estimates the count, as :func:`tolvaran.unmix`.
    method : int or str
        As for :func:`tolvaran.unmix`, but by default Tolvaran's own ``-u6``
        (spectra only, zero abundances).
    max_grey : int
        Top of the grey scale (``-m``, default 4096); a number, as a
        ``Tolvaran`` run takes it.
    threshold, gaussian, spectral_filter, search_pixels
        As for :func:`tolvaran.unmix`.

    Raises
    ------
    ValueError
        In :func:`tolvaran.unmix`'s words: the grey scale, too few channels
        for the bands, sizes no run can take, and an array that is not a
        uint16 (height, width, channels) array.

    Examples
    --------
    >>> import numpy as np, dask.array as da, tolvaran, tolvaran.dask
    >>> channel = np.arange(16)
    >>> truth = np.stack([np.exp(-0.5 * ((channel - 4) / 2.0) ** 2),
    ...                   np.exp(-0.5 * ((channel - 11) / 2.0) ** 2)], axis=1)
    >>> share = np.linspace(0, 1, 32)
    >>> amounts = np.stack([1000 * (1 - share), 1000 * share], axis=-1) * np.ones((32, 1, 1))
    >>> cube = np.rint(amounts @ truth.T).astype(np.uint16)
    >>> array = da.from_array(cube, chunks=(16, 16, 16))  # four chunks
    >>> tolvaran.dask.check(array, components=2, method="nnls")
    >>> tolvaran.dask.check(array[:, :, :5], components=4)
    Traceback (most recent call last):
    ...
    ValueError: 5 channels are too few to find 4 components: their bands need at least 13 channels
    """
    _checked(array, components, method, max_grey, threshold, gaussian, spectral_filter, search_pixels)


def plan(array: da.Array, *, components: int = 2, method: int | str = 6, max_grey: int = 4096,
         threshold: float = 0.1, gaussian: float = 0.0, spectral_filter: int = 1,
         progress: Callable[[int, int], object] | None = None, search_pixels: int | None = None) -> Plan:
    """The search of :func:`unmix` and what its abundances need, as a :class:`Plan`.

    The search reads only the sample grid (every second line and column), chunk
    by chunk, and then the few pixels of the regions it places; nothing is
    solved yet. It refuses what :func:`check` refuses before any work. Every
    option after ``array`` is a keyword.

    Parameters
    ----------
    array : dask.array.Array
        uint16, (height, width, channels), chunked over lines and columns (a
        split channel axis is rechunked whole).
    components : int
        2 to 4 (``-n``); below 2 estimates the count, as :func:`tolvaran.unmix`.
    method : int or str
        As for :func:`tolvaran.unmix`, but by default Tolvaran's own ``-u6``
        (spectra only, zero abundances).
    max_grey : int
        Top of the grey scale (``-m``, default 4096); a number, as a
        ``Tolvaran`` run takes it.
    threshold, gaussian, spectral_filter
        As for :func:`tolvaran.unmix`.
    progress : callable or None
        ``progress(done, total)``, when given, is called as the sample grid's
        chunks arrive (the first and longer part of the search).
    search_pixels : int or None
        The most pixels the search samples, as for :func:`tolvaran.unmix`
        (the same bits as it with the same bound); None or 0: no bound,
        Tolvaran's grid. The calling process holds the grid: about
        ``8 x channels`` bytes a pixel of it, and the search's tables.

    Returns
    -------
    Plan
        ``spectra`` (channels x K), ``components``, ``regions``, ``messages``
        and :meth:`Plan.abundances`.

    Raises
    ------
    ValueError
        For an array that is not a uint16 (height, width, channels) array, and
        for arguments no run can take.

    Examples
    --------
    >>> import numpy as np, dask.array as da, tolvaran, tolvaran.dask
    >>> channel = np.arange(16)
    >>> truth = np.stack([np.exp(-0.5 * ((channel - 4) / 2.0) ** 2),
    ...                   np.exp(-0.5 * ((channel - 11) / 2.0) ** 2)], axis=1)
    >>> share = np.linspace(0, 1, 32)
    >>> amounts = np.stack([1000 * (1 - share), 1000 * share], axis=-1) * np.ones((32, 1, 1))
    >>> cube = np.rint(amounts @ truth.T).astype(np.uint16)
    >>> array = da.from_array(cube, chunks=(16, 16, 16))  # four chunks
    >>> found = tolvaran.dask.plan(array, components=2, method="nnls")
    >>> found.components, np.argmax(found.spectra, axis=0)
    (2, array([ 4, 11]))
    """
    array, options = _checked(array, components, method, max_grey, threshold, gaussian, spectral_filter,
                              search_pixels)
    height, width, channels = array.shape
    builder = _pieces.GridBuilder(height, width, channels, options)
    _build_grid(builder, _grid_pieces(array, options), progress=progress)
    status, k, regions, messages = builder.search()
    del builder
    messages = messages.decode("utf-8", errors="surrogateescape")
    if status != 0 or not 2 <= k <= 4:
        # No regions: Tolvaran writes the zero-filled tables.
        return Plan(array, options, k, np.zeros((channels, k)), None, None, [], messages)
    # The regions' windows and the last pixel's in one round trip.
    reaches = [_pieces.filter_reach(options, height, width, region) for region in regions]
    *raws, last = dask.compute(*[_window(array, reach) for reach in reaches],
                               _window(array, _last_pixel(array.shape, options)[1]))
    patches = [
        np.ascontiguousarray(_pieces.filtered(np.ascontiguousarray(raw), reach, height, width, options, region))
        for raw, reach, region in zip(raws, reaches, regions)
    ]
    search_order, _, _, text = _pieces.region_spectra(patches, regions, channels, False)
    solves = options.method in (0, 1, 2, 3)
    # A method that fails on the last pixel leaves everything in the search's
    # order, as a whole run does.
    ordered = not solves or _last_pixel_status(array.shape, options, search_order, last) == 0
    _, spectra, source, _ = _pieces.region_spectra(patches, regions, channels, ordered)
    messages += text.decode("utf-8", errors="surrogateescape")
    permutation = source if ordered and source != list(range(k)) else None
    return Plan(array, options, k, spectra, search_order if solves else None, permutation, regions, messages)


def unmix(array: da.Array, *, components: int = 2, method: int | str = 6, max_grey: int = 4096,
          threshold: float = 0.1, gaussian: float = 0.0, spectral_filter: int = 1,
          search_pixels: int | None = None) -> tuple[np.ndarray, da.Array]:
    """:func:`tolvaran.unmix` on a dask array, with a whole run's bits.

    The search runs now; the abundances are solved when computed. A chunk may be
    of any size: the piece solved for it reads the reach its filters and method
    need from its neighbours.

    Parameters
    ----------
    array : dask.array.Array
        uint16, (height, width, channels), as for :func:`plan`.
    components, method, max_grey, threshold, gaussian, spectral_filter, search_pixels
        As for :func:`plan`: those of :func:`tolvaran.unmix`, with
        ``Tolvaran``'s own defaults (``method`` 6, ``max_grey`` 4096).

    Returns
    -------
    spectra : numpy.ndarray
        float64, channels x K: the bytes of Tolvaran's spectra file.
    abundances : dask.array.Array
        Lazy uint16 (height, width, K) of the input's chunks: the bytes of its
        output file.

    Raises
    ------
    ValueError
        As :func:`plan`.

    Examples
    --------
    >>> import numpy as np, dask.array as da, tolvaran, tolvaran.dask
    >>> channel = np.arange(16)
    >>> truth = np.stack([np.exp(-0.5 * ((channel - 4) / 2.0) ** 2),
    ...                   np.exp(-0.5 * ((channel - 11) / 2.0) ** 2)], axis=1)
    >>> share = np.linspace(0, 1, 32)
    >>> amounts = np.stack([1000 * (1 - share), 1000 * share], axis=-1) * np.ones((32, 1, 1))
    >>> cube = np.rint(amounts @ truth.T).astype(np.uint16)
    >>> array = da.from_array(cube, chunks=(16, 16, 16))  # four chunks
    >>> spectra, abundances = tolvaran.dask.unmix(array, components=2, method="nnls")
    >>> whole = tolvaran.unmix(cube, components=2, method="nnls")
    >>> bool((abundances.compute() == whole.abundances).all()), bool((spectra == whole.spectra).all())
    (True, True)
    """
    found = plan(array, components=components, method=method, max_grey=max_grey, threshold=threshold,
                 gaussian=gaussian, spectral_filter=spectral_filter, search_pixels=search_pixels)
    return found.spectra, found.abundances()


def solve(array: da.Array, spectra: np.ndarray, *, method: int | str = "nnls", max_grey: int = 4096,
          gaussian: float = 0.0, spectral_filter: int = 1) -> da.Array:
    """:func:`tolvaran.solve` on a dask array: lazy abundances for known spectra.

    The same bits as :func:`tolvaran.solve`, and its refusals in its words,
    before any chunk is read. Every option after ``spectra`` is a keyword.

    Parameters
    ----------
    array : dask.array.Array
        uint16, (height, width, channels), as for :func:`plan`.
    spectra : array_like
        Channels x K (K 2 to 8, at most the channels; 5 to 8 by ``"lsq"`` or
        ``"nnls"``, the spectra of known plus free or of the refined search),
        or a result with ``spectra``. Each is solved for at a
        peak of 1 and its abundances scaled back, as :func:`tolvaran.solve`
        does.
    method : int or str
        As for :func:`tolvaran.solve` (default ``"nnls"``).
    max_grey : int
        Top of the grey scale (``-m``, default 4096).
    gaussian, spectral_filter
        As for :func:`tolvaran.solve`.

    Returns
    -------
    dask.array.Array
        Lazy float64 (height, width, K) of the input's chunks.

    Raises
    ------
    ValueError
        For spectra that are not real numbers of two dimensions, whose channel
        count is not the array's, with a value that is not finite, without a
        value above 0 or linearly dependent, or that the method cannot solve
        for.

    Examples
    --------
    >>> import numpy as np, dask.array as da, tolvaran, tolvaran.dask
    >>> channel = np.arange(16)
    >>> truth = np.stack([np.exp(-0.5 * ((channel - 4) / 2.0) ** 2),
    ...                   np.exp(-0.5 * ((channel - 11) / 2.0) ** 2)], axis=1)
    >>> share = np.linspace(0, 1, 32)
    >>> amounts = np.stack([1000 * (1 - share), 1000 * share], axis=-1) * np.ones((32, 1, 1))
    >>> cube = np.rint(amounts @ truth.T).astype(np.uint16)
    >>> array = da.from_array(cube, chunks=(16, 16, 16))  # four chunks
    >>> amounts = tolvaran.dask.solve(array, truth, method="nnls")
    >>> amounts.dtype, amounts.shape, np.round(amounts[5, 0].compute())
    (dtype('float64'), (32, 32, 2), array([1000.,    0.]))
    """
    array = _array(array)
    spectra = _spectra(spectra)
    options = _options(spectra.shape[1], method, max_grey, 0.1, gaussian, spectral_filter)
    refusal = _pieces.solve_refusal(*array.shape, options, spectra)
    if refusal:
        raise ValueError(refusal.strip())
    if options.method not in (0, 1, 2, 3):
        chunks = (array.chunks[0], array.chunks[1], (spectra.shape[1],))
        return da.zeros(array.shape[:2] + (spectra.shape[1],), dtype=np.float64, chunks=chunks)
    # As the library solves: each spectrum at a peak of 1, its abundances scaled back.
    peaks = spectra.max(axis=0)
    scaled = np.ascontiguousarray(spectra / peaks)
    last = _window(array, _last_pixel(array.shape, options)[1])
    # Five to eight spectra are solved pixel by pixel (least squares or NNLS): no status of a whole run's.
    if options.method in (2, 3) and spectra.shape[1] <= 4 \
            and _last_pixel_status(array.shape, options, scaled, last.compute()) != 0:
        raise ValueError("the spectra cannot be solved for")
    return _abundances(array, options, scaled, False) / peaks


class _Into:
    """Pieces of a strided sample into one array, as they arrive."""

    def __init__(self, values):
        self.values = values

    def add(self, top, left, piece):
        self.values[top : top + piece.shape[0], left : left + piece.shape[1]] = piece


def _gathered(array: da.Array, step: int, progress=None) -> np.ndarray:
    """array[::step, ::step] in the calling process, filled chunk by chunk: never a second copy."""
    height, width, channels = array.shape
    values = np.empty((-(-height // step), -(-width // step), channels), np.uint16)
    pieces = []
    for _, (top, left, lines, columns) in _blocks(array):
        if _grid_count(top, lines, step) and _grid_count(left, columns, step):
            piece = _window(array, (top, left, lines, columns))[(-top) % step :: step, (-left) % step :: step, :]
            pieces.append((_grid_start(top, step), _grid_start(left, step), piece))
    _build_grid(_Into(values), pieces, progress=progress)
    return values


def find_spectra(array: da.Array, *, components: int | str = 2, max_grey: int = 4096, threshold: float | str = 0.1,
                 gaussian: float = 0.0, spectral_filter: int = 1, refine: bool = False,
                 known: np.ndarray | object | None = None, free: int = 0, library: str | os.PathLike | None = None,
                 wavelengths: np.ndarray | None = None, residual: bool = False, search_pixels: int | None = None,
                 progress: Callable[[int, int], object] | None = None,
                 offset: float | str | np.ndarray | None = None) -> object:
    """:func:`tolvaran.find_spectra` on a dask array: the same result as one process with the same options.

    The counts are taken as they are (``offset=None, gain=1.0``, as
    ``Tolvaran`` takes them). The fixed search runs as :func:`plan` does. The
    refined search (``refine=True``, ``"auto"``, 5 to 8 components) and the
    known-plus-free search (``known``, ``free``) see the sample that
    ``search_pixels`` bounds (every t-th line and column, see
    :func:`tolvaran.find_spectra`): the calling process gathers only that
    sample, chunk by chunk, and runs the search on it, so it holds about
    ``2 x channels`` bytes a sample pixel and the search's own tables. Without
    a bound the sample is the whole cube, gathered whole.

    Parameters
    ----------
    array : dask.array.Array
        uint16, (height, width, channels), as for :func:`plan`.
    components, max_grey, threshold, gaussian, spectral_filter, refine, known, free, library, wavelengths, residual
        As for :func:`tolvaran.find_spectra`; ``max_grey`` a number (default
        4096), ``residual`` off by default (with it, the refined and the
        known-plus-free search's residual is the sample's; the fixed search
        refuses it).
    search_pixels : int or None
        The bound, as for :func:`tolvaran.find_spectra`.
    progress : callable or None
        ``progress(done, total)`` as the chunks' samples arrive.
    offset : None, number, one per channel or "auto"
        The refined and the known-plus-free searches only: taken away from the
        sample, or (``"auto"``) estimated on it, as
        :func:`tolvaran.find_spectra` with the same bound does; the result's
        ``detector`` says what was taken away. The fixed search takes the
        counts as they are (None).

    Returns
    -------
    tolvaran.UnmixResult
        As :func:`tolvaran.find_spectra` returns.

    Raises
    ------
    ValueError
        As :func:`tolvaran.find_spectra`, before any chunk is read where the
        options alone say so.

    Examples
    --------
    >>> import numpy as np, dask.array as da, tolvaran, tolvaran.dask
    >>> channel = np.arange(16)
    >>> truth = np.stack([np.exp(-0.5 * ((channel - 4) / 2.0) ** 2),
    ...                   np.exp(-0.5 * ((channel - 11) / 2.0) ** 2)], axis=1)
    >>> share = np.linspace(0, 1, 32)
    >>> amounts = np.stack([1000 * (1 - share), 1000 * share], axis=-1) * np.ones((32, 1, 1))
    >>> cube = np.rint(amounts @ truth.T).astype(np.uint16)
    >>> array = da.from_array(cube, chunks=(16, 16, 16))  # four chunks
    >>> found = tolvaran.dask.find_spectra(array, components=2, refine=True, search_pixels=300)
    >>> alone = tolvaran.find_spectra(cube, components=2, refine=True, search_pixels=300, offset=None, gain=1.0,
    ...                               max_grey=4096, residual=False)
    >>> bool((found.spectra == alone.spectra).all()), np.argmax(found.spectra, axis=0)
    (True, array([ 4, 11]))
    """
    from . import FIXED_LARGEST, UnmixResult, _int, _real, _sample, _search_pixels
    from . import find_spectra as find_alone

    array = _array(array)
    bound = _search_pixels(search_pixels)
    fixed = (known is None and not refine and not isinstance(threshold, str) and not isinstance(components, str)
             and _int("components", components) <= FIXED_LARGEST)
    if fixed:
        if offset is not None:
            raise ValueError("the fixed search takes the counts as they are: give offset=None (or take the offset "
                             "away from the array itself)")
        if free:
            raise ValueError("free components are found beside known spectra: give known= as well")
        if residual:
            raise ValueError("the fixed search's residual solves every pixel: use tolvaran.dask.solve with its spectra")
        found = plan(array, components=components, method=6, max_grey=max_grey, threshold=threshold,
                     gaussian=gaussian, spectral_filter=spectral_filter, progress=progress, search_pixels=bound)
        return UnmixResult(0 if found.regions else -1, found.components, found.spectra, None, found.messages)
    height, width, channels = array.shape
    reason = _sample.refused(height, width, bound, _real("gaussian", gaussian))
    if reason:
        raise ValueError(reason)
    if not isinstance(max_grey, str):
        # What the whole run refuses (the grey scale, too few channels), before any chunk is read.
        _checked(array, 2, 6, max_grey, 0.1, gaussian, spectral_filter)
    sample = _gathered(array, _sample.step(height, width, bound), progress)
    return find_alone(sample, components=components, max_grey=max_grey, threshold=threshold, gaussian=gaussian,
                      spectral_filter=spectral_filter, refine=refine, axes="YXC", offset=offset, gain=1.0, known=known,
                      free=free, library=library, wavelengths=wavelengths, residual=residual, search_pixels=bound)
