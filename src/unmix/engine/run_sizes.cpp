#include "unmix/engine/run_sizes.h"

#include <algorithm>
#include <limits>

#include "unmix/core/messages.h"
#include "unmix/search/bands/band_partition.h"

namespace unmix {
namespace {

__extension__ using Wide = unsigned __int128;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Working space beyond the large tables: line buffers, small matrices, the
// program itself.
constexpr std::uint64_t kSlackBytes = 64 * kMiB;

// Smallest channel count whose bands can be searched for k components: every
// band but the last has at least 3 channels and the last at least 4.
int ChannelsNeeded(int components) { return 3 * components + 1; }

}  // namespace

std::uint64_t PeakMemoryBytes(const UnmixParams& params) {
  const Wide n =
      static_cast<Wide>(static_cast<std::uint64_t>(params.width)) * static_cast<std::uint64_t>(params.height);
  const Wide c = static_cast<std::uint64_t>(params.channels);
  // An estimate may ask for up to four components.
  const Wide k = static_cast<std::uint64_t>(params.components < 2 ? kMaxComponents : params.components);
  const Wide cube = 8 * n * c;
  const Wide abundances = 8 * n * k;
  // The largest single stage beside the cube and the abundance planes: the
  // smoothed copy of the cube, the weight planes or the single-precision
  // least-squares copy, the search's direction and projection tables, or the
  // band partition's tables.
  const Wide search = 8 * n * (k + 2) + 2 * n * (k + 4);
  // The band partition's lists per candidate outgrow the cube from a few
  // hundred channels on; an estimate may search any count.
  Wide bands = 0;
  for (int searched = 2; searched <= kMaxComponents; ++searched) {
    if (params.components < 2 || searched == params.components)
      bands = std::max<Wide>(bands, BandPartitionPeakBytes(params, searched));
  }
  const Wide stage = std::max({cube, 4 * n * (c + k), search, 16 * n, bands});
  // The bright-sample sums taken while reading, one per grid pixel.
  const Wide step = static_cast<std::uint64_t>(params.sampleStep > 0 ? params.sampleStep : 1);
  const Wide grid = 8 * ((static_cast<std::uint64_t>(params.width) + step - 1) / step) *
                    ((static_cast<std::uint64_t>(params.height) + step - 1) / step);
  const Wide total = cube + abundances + stage + grid + 8 * c * k + kSlackBytes;
  if (total > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(total);
}

namespace {

// Sizes no run can take, whatever it does with them.
std::string ShapeRefusal(const UnmixParams& params) {
  if (params.width <= 0 || params.height <= 0 || params.channels <= 0)
    return ImageSizeMessage(params.width, params.height, params.channels);
  if (params.maxGrey <= 0) return MaxGreyMessage(params.maxGrey);
  return {};
}

// A peak past counting is refused even when the system cannot tell its memory.
std::string MemoryRefusal(const UnmixParams& params, int components, Wide peak, std::uint64_t memoryBytes) {
  if (peak >= std::numeric_limits<std::uint64_t>::max()) return MemoryPastCountingMessage(params, components);
  if (memoryBytes != 0 && peak > memoryBytes)
    return MemoryNeededMessage(params, components, static_cast<std::uint64_t>(peak) / kMiB, memoryBytes / kMiB);
  return {};
}

}  // namespace

std::string CheckRunSizes(const UnmixParams& params, std::uint64_t memoryBytes) {
  if (std::string refusal = ShapeRefusal(params); !refusal.empty()) return refusal;
  // An estimate is at least 2, so too few channels for two components can
  // never be searched, whatever the cube holds.
  const int searched = params.components < 2 ? 2 : params.components;
  if (searched <= kMaxComponents && params.channels < ChannelsNeeded(searched))
    return TooFewChannelsMessage(params.channels, searched, ChannelsNeeded(searched));
  const int components = params.components < 2 ? kMaxComponents : params.components;
  return MemoryRefusal(params, components, PeakMemoryBytes(params), memoryBytes);
}

std::string CheckSolveSizes(const UnmixParams& params, int components, std::uint64_t memoryBytes) {
  if (std::string refusal = ShapeRefusal(params); !refusal.empty()) return refusal;
  const Wide n =
      static_cast<Wide>(static_cast<std::uint64_t>(params.width)) * static_cast<std::uint64_t>(params.height);
  const Wide c = static_cast<std::uint64_t>(params.channels);
  const Wide k = static_cast<std::uint64_t>(components);
  const Wide stage = std::max({8 * n * c, 4 * n * (c + k), 16 * n});
  return MemoryRefusal(params, components, 8 * n * c + 8 * n * k + stage + 8 * n * k + kSlackBytes, memoryBytes);
}

}  // namespace unmix
