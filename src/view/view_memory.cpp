#include "view/view_memory.h"

#include "view/raw_files.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace view {
namespace {

__extension__ using Wide = unsigned __int128;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The program with OpenCV's image codecs and what they load (60 MiB resident
// on Debian 12), libtiff, line buffers, the legend text.
constexpr std::uint64_t kSlackBytes = 128 * kMiB;
// Room below and beside a picture for its legend or colour bar: the widest
// panel (520 pixels), the colour bar (110), up to 64 legend rows and notes.
constexpr std::uint64_t kPanelWidth = 520;
constexpr std::uint64_t kBarWidth = 110;
constexpr std::uint64_t kLegendHeight = 2000;
// A page's directory and label in a stack.
constexpr std::uint64_t kPageOverhead = 1024;
// Per plotted point: the value, its place, and its text in the SVG.
constexpr std::uint64_t kPlotPointBytes = 128;

Wide Unsigned(int value) { return static_cast<std::uint32_t>(std::max(value, 0)); }

}  // namespace

std::uint64_t ViewPeakBytes(const ViewSizes& sizes) {
  const Wide w = Unsigned(sizes.width), h = Unsigned(sizes.height);
  const Wide n = w * h;
  const Wide c = Unsigned(sizes.channels);
  const Wide k = Unsigned(sizes.components);
  const Wide t = Unsigned(sizes.truthComponents);

  const Wide cube = sizes.cube ? 2 * n * c : 0;
  const Wide abundances = sizes.abundances ? 2 * n * k : 0;
  const Wide spectra = sizes.spectra ? 8 * c * k : 0;
  const Wide truth = sizes.truth ? 8 * c * t : 0;

  // A picture with its panel, 3 bytes a pixel, and its PNG (at worst as
  // large as the pixels): twice.
  const Wide picture = 2 * 3 * std::max(w + kBarWidth, Wide{kPanelWidth}) * (std::max(h, Wide{200}) + kLegendHeight);
  Wide stage = 0;
  if (sizes.abundances) {
    // A component's values as doubles and their sorted copy; the composite's
    // pixels beside its picture; the float stack and one page of it.
    stage = std::max({stage, 16 * n, 3 * n + picture, 4 * n * k + 4 * n + kPageOverhead * k});
  }
  if (sizes.cube) {
    // The mask's classes by the test and over the dark level, brightness and
    // sorted copy, then its picture; the stack of the cube with one page.
    stage = std::max({stage, 18 * n, 13 * n + picture, 2 * n * c + 2 * n + kPageOverhead * c});
  }
  if (sizes.cube && sizes.spectra && sizes.abundances) {
    // The residuals, their sorted copy, the levels and the coloured levels.
    stage = std::max(stage, 20 * n + picture);
  }
  if (sizes.spectra || sizes.truth) {
    const Wide series = (sizes.spectra ? k : 0) + (sizes.truth ? t : 0) + 1;
    stage = std::max(stage, kPlotPointBytes * c * series);
  }
  const Wide total = cube + abundances + spectra + truth + stage + kSlackBytes;
  if (total > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(total);
}

std::string CheckViewMemory(const ViewSizes& sizes, std::uint64_t memoryBytes) {
  const std::uint64_t peak = ViewPeakBytes(sizes);
  std::vector<std::string> parts;
  if (sizes.cube || sizes.abundances)
    parts.push_back(std::to_string(sizes.width) + " x " + std::to_string(sizes.height) + " pixels");
  if (sizes.cube || sizes.spectra || sizes.truth) parts.push_back(CountOf(sizes.channels, "channels"));
  if (sizes.abundances || sizes.spectra) parts.push_back(CountOf(sizes.components, "components"));
  std::string what;
  for (std::size_t i = 0; i < parts.size(); ++i)
    what += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  if (peak == std::numeric_limits<std::uint64_t>::max())
    return "the pictures need more memory than can be counted for " + what + "\n";
  if (memoryBytes != 0 && peak > memoryBytes) {
    return "the pictures need " + std::to_string((peak + kMiB - 1) / kMiB) + " MiB of memory for " + what +
           ", but only " + std::to_string(memoryBytes / kMiB) + " MiB are available\n";
  }
  return {};
}

}  // namespace view
