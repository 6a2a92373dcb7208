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

namespace py = pybind11;

namespace {

using tolvaran_python::Owning;
using RawArray = py::array_t<std::uint16_t, py::array::c_style>;

// The indices of the n smallest keys, equal keys taken in index order, in
// index order: the set a stable sort's first n hold. The n-th smallest key
// is found by its digits, eleven bits at a time from the top, each pass
// counting the keys that share the digits found so far.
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
  while (shift + 11 < 64 && (top >> (shift + 11)) != 0) shift += 11;
  // Keys below the digits found so far are all taken; `rank` more are wanted among those that share them.
  std::uint64_t prefix = 0;
  std::int64_t rank = n;
  std::array<std::int64_t, 1 << 11> counts{};
  for (bool first = true;; first = false) {
    counts.fill(0);
    for (const std::uint64_t k : keys) {
      if (first || (k >> (shift + 11)) == prefix) ++counts[(k >> shift) & 2047];
    }
    std::uint64_t digit = 0;
    while (rank > counts[digit]) rank -= counts[digit++];
    prefix = (prefix << 11) | digit;
    if (shift == 0) break;
    shift -= 11;
  }
  // prefix is now the n-th smallest key; `rank` of its equals are wanted, the first by index.
  const std::uint64_t nth = prefix;
  picked.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < size; ++i) {
    const std::uint64_t k = keys[static_cast<std::size_t>(i)];
    if (k < nth || (k == nth && rank-- > 0)) picked.push_back(i);
  }
  return picked;
}

// The largest value, in lanes the compiler keeps in vector registers: with
// the sign bit flipped, a signed maximum (SSE2 has no unsigned one).
std::uint16_t Maximum(const std::uint16_t* values, std::int64_t count, std::uint16_t top) {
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

// Each measured channel's mean of the middle 80 % of its values in the picked
// pixels (the values a sort would leave between the lowest and the highest
// tenth): whole numbers, so the sum is exact in any order, divided as numpy's
// mean divides.
void TrimmedMeans(const std::uint16_t* values, std::int64_t channels, std::int64_t step,
                  const std::vector<std::int64_t>& picked, std::int64_t first, std::int64_t stride,
                  std::vector<double>& level) {
  const auto n = static_cast<std::int64_t>(picked.size());
  if (n == 0) return;
  const std::int64_t cut = n / 10;
  std::vector<std::uint16_t> column(static_cast<std::size_t>(n));
  for (std::int64_t c = first; c < channels; c += stride) {
    for (std::int64_t i = 0; i < n; ++i) column[i] = values[(picked[i] * step) * channels + c];
    const auto begin = column.begin();
    std::nth_element(begin, begin + cut, column.end());
    std::nth_element(begin + cut, begin + (n - cut - 1), column.end());
    std::int64_t sum = 0;
    for (std::int64_t i = cut; i < n - cut; ++i) sum += column[i];
    level[c] = static_cast<double>(sum) / static_cast<double>(n - 2 * cut);
  }
}

// Each channel's median of |value - level| over the picked pixels, as
// numpy's median takes it: the middle value, or the mean of the two middle ones.
std::vector<double> MedianDeviations(const std::uint16_t* values, std::int64_t channels, std::int64_t step,
                                     const std::vector<std::int64_t>& picked, const std::vector<double>& level) {
  const auto n = static_cast<std::int64_t>(picked.size());
  std::vector<double> median(static_cast<std::size_t>(channels), 0.0);
  if (n == 0) return median;
  std::vector<double> column(static_cast<std::size_t>(n));
  for (std::int64_t c = 0; c < channels; ++c) {
    for (std::int64_t i = 0; i < n; ++i) {
      column[i] = std::fabs(static_cast<double>(values[(picked[i] * step) * channels + c]) - level[c]);
    }
    const auto middle = column.begin() + n / 2;
    std::nth_element(column.begin(), middle, column.end());
    if (n % 2 == 1) {
      median[c] = *middle;
    } else {
      const double below = *std::max_element(column.begin(), middle);
      median[c] = (below + *middle) / 2.0;
    }
  }
  return median;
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
    std::vector<std::uint64_t> sums[3];
    for (auto& v : sums) v.resize(static_cast<std::size_t>(sampled));
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(channels), 0);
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
    for (std::int64_t c = 0; c < channels; ++c) low[static_cast<std::size_t>(c)] += counts[c];
    for (std::int64_t i = 0; i < sampled; ++i) totals[i] = static_cast<std::int64_t>(sums[0][i]);
    for (int k = 0; k < 3; ++k) picks[k] = Smallest(sums[k], n);
    if (channels == 1) {
      TrimmedMeans(values, channels, step, picks[0], 0, 1, level);
    } else {
      TrimmedMeans(values, channels, step, picks[1], 1, 2, level);  // odd channels, by the even ones' sums
      TrimmedMeans(values, channels, step, picks[2], 0, 2, level);
    }
    deviation = MedianDeviations(values, channels, step, picks[0], level);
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
