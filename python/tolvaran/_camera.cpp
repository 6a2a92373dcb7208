// The detector estimates' passes over a cube (tolvaran.camera): what numpy
// would take several passes, casts and sorts for, in one pass of whole
// numbers, so that the estimates keep their values at a fraction of the cost.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "binding.h"
#include "platform/target_clones.h"

namespace py = pybind11;

namespace {

using tolvaran_python::Owning;
using RawArray = py::array_t<std::uint16_t, py::array::c_style>;

// The indices of the n smallest keys, equal keys taken in index order, in
// index order: the set a stable sort's first n hold. One pass counts the keys
// by their top eleven bits, which gives the digit the n-th smallest key has
// there; a second takes every key below it and keeps those that share it, of
// which the smallest (by key, then index) make up the rest.
std::vector<std::int64_t> Smallest(const std::vector<std::uint64_t>& keys, std::int64_t n) {
  const auto size = static_cast<std::int64_t>(keys.size());
  std::vector<std::int64_t> picked;
  if (n >= size) {
    picked.resize(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i) picked[static_cast<std::size_t>(i)] = i;
    return picked;
  }
  if (n <= 0) return picked;
  std::uint64_t top = 0;
  for (const std::uint64_t k : keys) top = std::max(top, k);
  int shift = 0;
  while (shift < 64 && (top >> shift) >= 2048) ++shift;
  // Four tables in turn: dark pixels' keys share few digits, and one table's counts would wait on each other.
  std::array<std::array<std::int32_t, 2048>, 4> tables{};
  std::int64_t i = 0;
  for (; i + 4 <= size; i += 4) {
    for (int t = 0; t < 4; ++t) ++tables[t][keys[static_cast<std::size_t>(i + t)] >> shift];
  }
  for (; i < size; ++i) ++tables[0][keys[static_cast<std::size_t>(i)] >> shift];
  std::array<std::int64_t, 2048> counts{};
  for (std::size_t d = 0; d < counts.size(); ++d) {
    counts[d] = std::int64_t{tables[0][d]} + tables[1][d] + tables[2][d] + tables[3][d];
  }
  std::uint64_t digit = 0;
  std::int64_t rank = n;  // wanted among the keys of this digit
  while (rank > counts[digit]) rank -= counts[digit++];
  picked.reserve(static_cast<std::size_t>(n));
  std::vector<std::pair<std::uint64_t, std::int64_t>> tied;  // (key, index) of the digit's keys
  tied.reserve(static_cast<std::size_t>(counts[digit]));
  for (i = 0; i < size; ++i) {
    const std::uint64_t d = keys[static_cast<std::size_t>(i)] >> shift;
    if (d < digit) {
      picked.push_back(i);
    } else if (d == digit) {
      tied.emplace_back(keys[static_cast<std::size_t>(i)], i);
    }
  }
  std::vector<std::int64_t> rest;
  rest.reserve(static_cast<std::size_t>(rank));
  if (shift <= 11) {
    // The digit's keys differ in their low bits alone: counted, they give the n-th smallest key,
    // and the digit's keys (in index order) below it and the first of its equals are the rest.
    std::array<std::int64_t, 2048> low{};
    const std::uint64_t mask = (std::uint64_t{1} << shift) - 1;
    for (const auto& [key, index] : tied) ++low[key & mask];
    std::uint64_t bits = 0;
    std::int64_t equals = rank;
    while (equals > low[bits]) equals -= low[bits++];
    const std::uint64_t nth = (digit << shift) | bits;
    for (const auto& [key, index] : tied) {
      if (key < nth || (key == nth && equals-- > 0)) rest.push_back(index);
    }
  } else {
    std::nth_element(tied.begin(), tied.begin() + (rank - 1), tied.end());
    for (std::int64_t j = 0; j < rank; ++j) rest.push_back(tied[static_cast<std::size_t>(j)].second);
    std::sort(rest.begin(), rest.end());
  }
  std::vector<std::int64_t> merged(picked.size() + rest.size());
  std::merge(picked.begin(), picked.end(), rest.begin(), rest.end(), merged.begin());
  return merged;
}

// The largest value, in lanes the compiler keeps in vector registers: with
// the sign bit flipped, a signed maximum (SSE2 has no unsigned one).
inline std::uint16_t Maximum(const std::uint16_t* values, std::int64_t count, std::uint16_t top) {
  constexpr int kLanes = 32;
  std::array<std::int16_t, kLanes> lanes;
  lanes.fill(static_cast<std::int16_t>(top ^ 0x8000));
  std::int64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      lanes[j] = std::max(lanes[j], static_cast<std::int16_t>(values[i + j] ^ 0x8000));
    }
  }
  for (; i < count; ++i) top = std::max(top, values[i]);
  for (const std::int16_t lane : lanes) top = std::max(top, static_cast<std::uint16_t>(lane ^ 0x8000));
  return top;
}

// The picked pixels' values channel by channel (channels x n): each pixel's
// line read once.
std::vector<std::uint16_t> Gathered(const std::uint16_t* values, std::int64_t channels, std::int64_t step,
                                    const std::vector<std::int64_t>& picked) {
  const auto n = static_cast<std::int64_t>(picked.size());
  std::vector<std::uint16_t> columns(static_cast<std::size_t>(channels * n));
  constexpr std::int64_t kAhead = 16;  // lines asked for before they are read: the picks are far apart
  for (std::int64_t i = 0; i < std::min(n, kAhead); ++i) {
    __builtin_prefetch(values + picked[static_cast<std::size_t>(i)] * step * channels);
  }
  for (std::int64_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(values + picked[static_cast<std::size_t>(i + kAhead)] * step * channels);
    const std::uint16_t* pixel = values + picked[static_cast<std::size_t>(i)] * step * channels;
    for (std::int64_t c = 0; c < channels; ++c) columns[static_cast<std::size_t>(c * n + i)] = pixel[c];
  }
  return columns;
}

// Each measured channel's mean of the middle 80 % of its values in the picked
// pixels (the values a sort would leave between the lowest and the highest
// tenth): whole numbers, so the sum is exact in any order, divided as numpy's
// mean divides.
void TrimmedMeans(std::vector<std::uint16_t>&& columns, std::int64_t channels, std::int64_t n, std::int64_t first,
                  std::int64_t stride, std::vector<double>& level) {
  if (n == 0) return;
  const std::int64_t cut = n / 10;
  std::vector<std::int64_t> histogram;
  for (std::int64_t c = first; c < channels; c += stride) {
    const auto begin = columns.begin() + c * n;
    const auto end = begin + n;
    const auto [low, high] = std::minmax_element(begin, end);
    if (*high - *low < 4096) {
      // Dark pixels' values lie close together: counted, the middle ones' sum without a sort.
      histogram.assign(static_cast<std::size_t>(*high - *low + 1), 0);
      const std::uint16_t base = *low;
      for (auto v = begin; v < end; ++v) ++histogram[*v - base];
      std::int64_t sum = 0;
      std::int64_t seen = 0;  // values below the current one, in sorted order
      for (std::size_t d = 0; d < histogram.size(); ++d) {
        // The sorted positions [seen, seen + count) hold this value; those in [cut, n - cut) count.
        const std::int64_t from = std::max(seen, cut);
        const std::int64_t to = std::min(seen + histogram[d], n - cut);
        if (to > from) sum += (to - from) * static_cast<std::int64_t>(base + d);
        seen += histogram[d];
      }
      level[static_cast<std::size_t>(c)] = static_cast<double>(sum) / static_cast<double>(n - 2 * cut);
      continue;
    }
    std::nth_element(begin, begin + cut, end);
    std::nth_element(begin + cut, begin + (n - cut - 1), end);
    std::int64_t sum = 0;
    for (auto v = begin + cut; v < begin + (n - cut); ++v) sum += *v;
    level[static_cast<std::size_t>(c)] = static_cast<double>(sum) / static_cast<double>(n - 2 * cut);
  }
}

// Each channel's median of |value - level| over the picked pixels, as
// numpy's median takes it: the middle value, or the mean of the two middle ones.
std::vector<double> MedianDeviations(const std::vector<std::uint16_t>& columns, std::int64_t channels, std::int64_t n,
                                     const std::vector<double>& level) {
  std::vector<double> median(static_cast<std::size_t>(channels), 0.0);
  if (n == 0) return median;
  std::vector<double> column(static_cast<std::size_t>(n));
  std::vector<std::int64_t> histogram;
  for (std::int64_t c = 0; c < channels; ++c) {
    const double at = level[static_cast<std::size_t>(c)];
    const auto begin = columns.begin() + c * n;
    const auto [low, high] = std::minmax_element(begin, begin + n);
    if (*high - *low < 4096) {
      // Counted: the distances in sorted order come from walking out from the level on both
      // sides, each side's distances growing (the same rounded values as one by one).
      const std::int64_t base = *low;
      histogram.assign(static_cast<std::size_t>(*high - *low + 1), 0);
      for (auto v = begin; v < begin + n; ++v) ++histogram[static_cast<std::size_t>(*v - base)];
      const auto distance = [&](std::int64_t v) { return std::fabs(static_cast<double>(v) - at); };
      std::int64_t left = base - 1;  // the next value on each side: left goes down, right up
      std::int64_t right = base;
      while (right <= *high && static_cast<double>(right) <= at) ++right;
      left = right - 1;
      std::int64_t seen = 0;
      double lower = 0.0;
      double middle = 0.0;
      const std::int64_t want = n / 2;  // the sorted position of the median (and want - 1 for even n)
      while (seen <= want) {
        const bool fromLeft = right > *high || (left >= base && distance(left) <= distance(right));
        const std::int64_t v = fromLeft ? left-- : right++;
        const std::int64_t count = histogram[static_cast<std::size_t>(v - base)];
        if (count == 0) continue;
        if (seen <= want - 1 && want - 1 < seen + count) lower = distance(v);
        if (want < seen + count) middle = distance(v);
        seen += count;
      }
      median[static_cast<std::size_t>(c)] = n % 2 == 1 ? middle : (lower + middle) / 2.0;
      continue;
    }
    for (std::int64_t i = 0; i < n; ++i) {
      column[static_cast<std::size_t>(i)] =
          std::fabs(static_cast<double>(columns[static_cast<std::size_t>(c * n + i)]) - at);
    }
    const auto middle = column.begin() + n / 2;
    std::nth_element(column.begin(), middle, column.end());
    if (n % 2 == 1) {
      median[static_cast<std::size_t>(c)] = *middle;
    } else {
      const double lower = *std::max_element(column.begin(), middle);
      median[static_cast<std::size_t>(c)] = (lower + *middle) / 2.0;
    }
  }
  return median;
}

// One pass over the cube: its maximum, and of every step-th pixel the sums
// over all, the even and the odd channels, and the channels' values below
// `below` counted.
UNMIX_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
std::uint16_t Pass(const std::uint16_t* values, std::int64_t pixels, std::int64_t channels, std::int64_t step,
                   std::int64_t below, std::vector<std::uint64_t> (&sums)[3], std::vector<std::uint32_t>& counts,
                   std::vector<std::int64_t>& low) {
  const std::int64_t sampled = static_cast<std::int64_t>(sums[0].size());
  std::uint16_t top = 0;
  const auto floor = static_cast<std::uint16_t>(std::clamp<std::int64_t>(below, 0, 65535));
  const bool none = below <= 0;
  const bool all = below > 65535;
  // Pixels a few hundred KiB at a time: the sampled ones are summed while their block is in cache.
  const std::int64_t block = std::max<std::int64_t>(1, (1 << 17) / std::max<std::int64_t>(channels, 1) / step) * step;
  std::int64_t s = 0;
  for (std::int64_t first = 0; first < pixels; first += block) {
    const std::int64_t last = std::min(pixels, first + block);
    top = Maximum(values + first * channels, (last - first) * channels, top);
    for (; s < sampled && s * step < last; ++s) {
      const std::uint16_t* pixel = values + s * step * channels;
      std::uint64_t even = 0;
      std::uint64_t odd = 0;
      std::int64_t c = 0;
      if (channels <= 65536) {
        // Sixteen channels at a time in 32-bit lanes (no lane sums more than 4,096 values); the
        // lanes' parity is their channels'.
        std::array<std::uint32_t, 16> lanes{};
        for (; c + 16 <= channels; c += 16) {
          for (int j = 0; j < 16; ++j) lanes[j] += pixel[c + j];
        }
        for (int j = 0; j < 16; j += 2) {
          even += lanes[j];
          odd += lanes[j + 1];
        }
      }
      for (; c < channels; ++c) (c & 1 ? odd : even) += pixel[c];
      sums[0][static_cast<std::size_t>(s)] = even + odd;
      sums[1][static_cast<std::size_t>(s)] = even;
      sums[2][static_cast<std::size_t>(s)] = odd;
      if (all) {
        for (c = 0; c < channels; ++c) ++counts[static_cast<std::size_t>(c)];
      } else if (!none) {
        // Below the floor, as signed values with the sign bit flipped (SSE2 compares no unsigned ones).
        const auto bound = static_cast<std::int16_t>(floor ^ 0x8000);
        for (c = 0; c < channels; ++c) {
          counts[static_cast<std::size_t>(c)] += static_cast<std::int16_t>(pixel[c] ^ 0x8000) < bound ? 1u : 0u;
        }
      }
      // A count a uint32 holds: fold it in before it could overflow.
      if ((s & 0x3fffffff) == 0x3fffffff) {
        for (c = 0; c < channels; ++c) low[static_cast<std::size_t>(c)] += std::exchange(counts[c], 0u);
      }
    }
  }
  return top;
}

// (maximum of the cube, totals of the sampled pixels, the n darkest of them by
// their totals, by their even channels' sums and by their odd channels' sums,
// each channel's count of sampled values below `below`, each channel's dark
// level (the trimmed mean of the pixels picked by the other channels' sums)
// and the median deviation of the darkest by their totals from it). The sample is every
// step-th pixel of the cube's pixels in raster order, the first included.
py::tuple DarkScan(const RawArray& cube, std::int64_t step, std::int64_t n, std::int64_t below) {
  if (cube.ndim() != 3) throw py::value_error("the cube has three dimensions");
  if (step < 1) throw py::value_error("the step is at least 1");
  const std::int64_t channels = cube.shape(2);
  const std::int64_t pixels = cube.shape(0) * cube.shape(1);
  const std::int64_t sampled = pixels == 0 ? 0 : (pixels - 1) / step + 1;
  const std::uint16_t* values = cube.data();
  std::uint16_t top = 0;
  std::vector<std::int64_t> totals(static_cast<std::size_t>(sampled));
  std::vector<std::int64_t> low(static_cast<std::size_t>(channels), 0);
  std::vector<std::int64_t> picks[3];
  std::vector<double> level(static_cast<std::size_t>(channels), 0.0);
  std::vector<double> deviation;
  {
    py::gil_scoped_release free;
    // Kept between calls, as the library keeps its working arrays: fresh pages cost more than the pass.
    thread_local std::vector<std::uint64_t> sums[3];
    for (auto& v : sums) v.resize(static_cast<std::size_t>(sampled));
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(channels), 0);
    top = Pass(values, pixels, channels, step, below, sums, counts, low);
    for (std::int64_t c = 0; c < channels; ++c) low[static_cast<std::size_t>(c)] += counts[c];
    for (std::int64_t i = 0; i < sampled; ++i) totals[i] = static_cast<std::int64_t>(sums[0][i]);
    for (int k = 0; k < 3; ++k) picks[k] = Smallest(sums[k], n);
    const auto gather = [&](int k) { return Gathered(values, channels, step, picks[k]); };
    const auto count = [&](int k) { return static_cast<std::int64_t>(picks[k].size()); };
    if (channels == 1) {
      TrimmedMeans(gather(0), channels, count(0), 0, 1, level);
    } else {
      TrimmedMeans(gather(1), channels, count(1), 1, 2, level);  // odd channels, by the even ones' sums
      TrimmedMeans(gather(2), channels, count(2), 0, 2, level);
    }
    deviation = MedianDeviations(gather(0), channels, count(0), level);
  }
  const auto array = [](std::vector<std::int64_t>&& v) {
    const auto size = static_cast<py::ssize_t>(v.size());
    return Owning(std::move(v), {size});
  };
  return py::make_tuple(static_cast<int>(top), array(std::move(totals)), array(std::move(picks[0])),
                        array(std::move(picks[1])), array(std::move(picks[2])), array(std::move(low)),
                        Owning(std::move(level), {static_cast<py::ssize_t>(channels)}),
                        Owning(std::move(deviation), {static_cast<py::ssize_t>(channels)}));
}

}  // namespace

void BindCamera(py::module_& core) {
  core.def("dark_scan", &DarkScan, py::arg("cube"), py::arg("step"), py::arg("n"), py::arg("below"));
}
