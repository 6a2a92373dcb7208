#include "unmix/filters/spectral_smooth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "unmix/core/messages.h"
#include "unmix/search/component_count.h"

namespace unmix {
namespace {

using Spectrum = std::vector<double>;

// Marks a destination value the filter did not touch.
constexpr double kUntouched = -7.0;

PlaneSet MakeCube(int width, int height, int channels, const std::function<Spectrum(int, int)>& spectrumAt) {
  PlaneSet set = AllocPlaneSet(channels, static_cast<std::int64_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const Spectrum s = spectrumAt(x, y);
      for (int c = 0; c < channels; ++c)
        set[c][static_cast<std::int64_t>(y) * width + x] = s[static_cast<std::size_t>(c)];
    }
  return set;
}

PlaneSet Untouched(int width, int height, int channels) {
  PlaneSet set = AllocPlaneSet(channels, static_cast<std::int64_t>(width) * height);
  for (int c = 0; c < channels; ++c)
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(width) * height; ++i) set[c][i] = kUntouched;
  return set;
}

Spectrum PixelOf(const PlaneSet& set, int channels, int width, int x, int y) {
  Spectrum s;
  for (int c = 0; c < channels; ++c) s.push_back(set[c][static_cast<std::int64_t>(y) * width + x]);
  return s;
}

double Sum(const Spectrum& s) {
  double total = 0.0;
  for (double v : s) total += v;
  return total;
}

double Peak(const Spectrum& s) {
  double peak = 0.0;
  for (double v : s) peak = v > peak ? v : peak;
  return peak;
}

// Every pixel of a non-square cube is offered; exactly those nearer than
// h to an edge are refused and left as they were, the rest are computed.
TEST(SpectralSmoothPixel, ComputesOnlyPixelsAtLeastHalfTheSizeFromEveryEdge) {
  struct Case {
    const char* name;
    int size;
    int h;
  };
  const Case kCases[] = {{"size_3", 3, 1}, {"size_4_as_5", 4, 2}, {"size_5", 5, 2}};
  const int width = 11, height = 7, channels = 4;
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> jitter(0, 99);
  const PlaneSet src = MakeCube(width, height, channels, [&](int, int) {
    return Spectrum{400.0 + jitter(rng), 300.0 + jitter(rng), 200.0 + jitter(rng), 100.0 + jitter(rng)};
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PlaneSet dst = Untouched(width, height, channels);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const bool interior = x >= c.h && x < width - c.h && y >= c.h && y < height - c.h;
        ASSERT_EQ(SpectralSmoothPixel({width, height, 4096}, channels, c.size, src, x, y, dst), interior ? 1 : -1)
            << "at column " << x << ", line " << y;
        for (double v : PixelOf(dst, channels, width, x, y)) {
          if (interior) {
            EXPECT_GT(v, 0.0) << "at column " << x << ", line " << y;
          } else {
            EXPECT_EQ(v, kUntouched) << "at column " << x << ", line " << y;
          }
        }
      }
  }
}

// A uniform region keeps its values when its neighbourhood total
// (positions x sum / peak) exceeds 10, clamped below maxGrey; otherwise
// it is written dark.
TEST(SpectralSmoothPixel, UniformRegionKeepsItsValuesOrGoesDark) {
  struct Case {
    const char* name;
    int size;
    Spectrum spectrum;
    int maxGrey;
    Spectrum expected;
  };
  const Case kCases[] = {
      {"kept", 3, {100, 50, 25, 0}, 4096, {100, 50, 25, 0}},
      {"single_channel_size_3_total_9", 3, {500, 0, 0, 0}, 4096, {0, 0, 0, 0}},
      {"single_channel_size_5_total_25", 5, {500, 0, 0, 0}, 4096, {500, 0, 0, 0}},
      {"single_channel_size_4_as_5", 4, {500, 0, 0, 0}, 4096, {500, 0, 0, 0}},
      {"clamped_to_max_grey_minus_1", 3, {5000, 4000, 0, 0}, 4096, {4095, 4000, 0, 0}},
      {"clamped_to_small_scale", 3, {300, 250, 20, 0}, 256, {255, 250, 20, 0}},
  };
  const int side = 7, channels = 4;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const PlaneSet src = MakeCube(side, side, channels, [&](int, int) { return c.spectrum; });
    PlaneSet dst = Untouched(side, side, channels);
    ASSERT_EQ(SpectralSmoothPixel({side, side, c.maxGrey}, channels, c.size, src, 3, 3, dst), 1);
    const Spectrum out = PixelOf(dst, channels, side, 3, 3);
    for (int ch = 0; ch < channels; ++ch)
      EXPECT_NEAR(out[static_cast<std::size_t>(ch)], c.expected[static_cast<std::size_t>(ch)], 1e-9)
          << "channel " << ch;
  }
}

// A pixel whose own sum is not above 10 is left alone (not even written);
// just above 10 it is computed.
TEST(SpectralSmoothPixel, PixelSumMustExceedTen) {
  struct Case {
    const char* name;
    Spectrum centre;
    bool computed;
  };
  const Case kCases[] = {
      {"sum_10", {4, 3, 2, 1}, false},
      {"sum_10_5", {4.2, 3.15, 2.1, 1.05}, true},
      {"dark", {0, 0, 0, 0}, false},
  };
  const int side = 3, channels = 4;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const PlaneSet src = MakeCube(side, side, channels, [&](int x, int y) {
      return x == 1 && y == 1 ? c.centre : Spectrum{400, 300, 200, 100};
    });
    PlaneSet dst = Untouched(side, side, channels);
    ASSERT_EQ(SpectralSmoothPixel({side, side, 4096}, channels, 3, src, 1, 1, dst), 1);
    const Spectrum out = PixelOf(dst, channels, side, 1, 1);
    if (!c.computed) {
      EXPECT_EQ(out, Spectrum(4, kUntouched));
    } else {
      // Every position has the same shape, so the pixel keeps its own values.
      for (int ch = 0; ch < channels; ++ch)
        EXPECT_NEAR(out[static_cast<std::size_t>(ch)], c.centre[static_cast<std::size_t>(ch)], 1e-12);
    }
  }
}

// One black position anywhere in the neighbourhood (and only there) writes
// the pixel dark, however bright it is.
TEST(SpectralSmoothPixel, BlackNeighbourZeroesThePixel) {
  struct Case {
    const char* name;
    int size;
    int blackX;
    int blackY;
    bool dark;
  };
  const Case kCases[] = {
      {"corner_of_3x3", 3, 4, 2, true},
      {"centre_line_of_3x3", 3, 2, 3, true},
      {"outside_3x3", 3, 5, 5, false},
      {"same_inside_5x5_of_size_4", 4, 5, 5, true},
      {"same_inside_5x5_of_size_5", 5, 5, 5, true},
  };
  const int side = 7, channels = 4;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const PlaneSet src = MakeCube(side, side, channels, [&](int x, int y) {
      return x == c.blackX && y == c.blackY ? Spectrum{0, 0, 0, 0} : Spectrum{3000, 2000, 1000, 500};
    });
    PlaneSet dst = Untouched(side, side, channels);
    ASSERT_EQ(SpectralSmoothPixel({side, side, 4096}, channels, c.size, src, 3, 3, dst), 1);
    const Spectrum out = PixelOf(dst, channels, side, 3, 3);
    if (c.dark) {
      EXPECT_EQ(out, Spectrum(4, 0.0));
    } else {
      EXPECT_NEAR(out[0], 3000.0, 1e-9);
    }
  }
}

// Two spectra in a checkerboard over a wide cube: the pixel keeps its own
// total and takes the mean of the peak-normalised shapes, with every channel
// (beyond 32 too) taking part.
TEST(SpectralSmoothPixel, AnyChannelCountTakesTheMeanShape) {
  for (int channels : {4, 32, 40, 70}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    Spectrum a(static_cast<std::size_t>(channels)), b(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
      a[static_cast<std::size_t>(c)] = 50.0 + 3.0 * (channels - c);
      b[static_cast<std::size_t>(c)] = 20.0 + 7.0 * c;  // peak in the last channel
    }
    const int width = 5, height = 4;
    const PlaneSet src = MakeCube(width, height, channels, [&](int x, int y) { return (x + y) % 2 == 0 ? a : b; });
    PlaneSet dst = Untouched(width, height, channels);
    // Pixel (2, 1) holds b; its 3 x 3 neighbourhood has 4 positions of a and 5 of b.
    ASSERT_EQ(SpectralSmoothPixel({width, height, 65536}, channels, 3, src, 2, 1, dst), 1);
    const Spectrum out = PixelOf(dst, channels, width, 2, 1);
    const double shapeTotal = 4.0 * Sum(a) / Peak(a) + 5.0 * Sum(b) / Peak(b);
    for (int c = 0; c < channels; ++c) {
      const double shape =
          4.0 * a[static_cast<std::size_t>(c)] / Peak(a) + 5.0 * b[static_cast<std::size_t>(c)] / Peak(b);
      EXPECT_NEAR(out[static_cast<std::size_t>(c)], shape / shapeTotal * Sum(b), 1e-9) << "channel " << c;
    }
    EXPECT_NEAR(Sum(out), Sum(b), 1e-9);
    // Neighbours are read from the source only: the destination's own
    // neighbours are untouched.
    EXPECT_EQ(PixelOf(dst, channels, width, 1, 1), Spectrum(static_cast<std::size_t>(channels), kUntouched));
  }
}

// A whole run with the filter on a wide, non-square cube: it completes, and
// the count given on the command line is written as it is.
TEST(SpectralSmoothPixel, RunWithFilterOnFortyChannelsCompletes) {
  test_support::TempDir dir;
  const int width = 9, height = 6, channels = 40;
  std::vector<std::uint16_t> values;
  std::mt19937 rng(4);
  for (int p = 0; p < width * height; ++p)
    for (int c = 0; c < channels; ++c) values.push_back(static_cast<std::uint16_t>(100 + rng() % 3000));
  test_support::WriteBytes(dir.File("in.raw"), test_support::CubeBytes(values));
  const auto result =
      test_support::RunProgram(TOLVARAN_EXE, {"-x", std::to_string(width), "-y", std::to_string(height), "-c",
                                              std::to_string(channels), "-f", "3", "-n", "5", "-u", "6", "-s",
                                              dir.File("spectra.raw"), dir.File("in.raw"), dir.File("out.raw")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(test_support::ReadBytes(dir.File("out.raw")),
            std::vector<unsigned char>(static_cast<std::size_t>(width) * height * 5 * 2, 0));
  EXPECT_EQ(test_support::ReadBytes(dir.File("spectra.raw")),
            std::vector<unsigned char>(static_cast<std::size_t>(channels) * 5 * 8, 0));
}

// The frame is observable through a whole run: a cube bright only on its
// one-pixel frame has bright samples before the filter and none after it,
// which the component count reports.
TEST(SpectralSmoothPixel, RunWithSizeThreeDarkensTheFrame) {
  test_support::TempDir dir;
  const int width = 9, height = 6, channels = 16;
  std::vector<std::uint16_t> values;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool frame = x == 0 || y == 0 || x == width - 1 || y == height - 1;
      for (int c = 0; c < channels; ++c) values.push_back(frame ? static_cast<std::uint16_t>(1000 + 100 * c) : 0);
    }
  test_support::WriteBytes(dir.File("in.raw"), test_support::CubeBytes(values));
  struct Case {
    const char* name;
    const char* filterSize;
    bool frameKept;
  };
  const Case kCases[] = {{"size_2_does_not_run", "2", true}, {"size_3_runs", "3", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = test_support::RunProgram(
        TOLVARAN_EXE, {"-x", std::to_string(width), "-y", std::to_string(height), "-c", std::to_string(channels), "-f",
                       c.filterSize, "-n", "0", dir.File("in.raw"), dir.File("out.raw")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.find(kNoBrightSampleForEstimate) == std::string::npos, c.frameKept) << result.out;
  }
}

}  // namespace
}  // namespace unmix

namespace unmix {
namespace {

// The whole-image filter against the pixel one on every pixel, bit for bit,
// including which values it leaves alone: images wider than a tile and
// taller than one, dark positions, dim pixels, values past the grey scale,
// channel counts from 1 past 32, and sizes up to and past the image.
TEST(SpectralSmoothImage, MatchesThePixelFilterBitForBit) {
  struct Case {
    const char* name;
    int width, height, channels, size, maxGrey;
  };
  const Case kCases[] = {
      {"size_3_across_tiles", 300, 70, 5, 3, 4096},
      {"even_size", 61, 40, 3, 4, 4096},
      {"size_9_clamped", 280, 45, 32, 9, 300},
      {"size_31", 90, 75, 2, 31, 4096},
      {"one_channel", 40, 33, 1, 5, 4096},
      {"many_channels", 35, 36, 40, 7, 4096},
      {"size_of_the_image", 21, 30, 4, 21, 4096},
      {"past_the_image", 20, 30, 4, 23, 4096},
      {"hundreds_of_channels", 20, 12, 300, 3, 4096},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> grey(0, 4000);
    std::uniform_int_distribution<int> kind(0, 99);
    const PlaneSet src = MakeCube(c.width, c.height, c.channels, [&](int, int) {
      Spectrum s(static_cast<std::size_t>(c.channels));
      const int k = kind(rng);
      for (double& v : s) v = k < 3 ? 0.0 : k < 6 ? grey(rng) % 3 : grey(rng) + 0.25;  // black, dim, bright
      if (k == 7) s[0] = -5.0;
      return s;
    });
    PlaneSet byPixel = Untouched(c.width, c.height, c.channels);
    PlaneSet byImage = Untouched(c.width, c.height, c.channels);
    const ImageDims dims = {c.width, c.height, c.maxGrey};
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) (void)SpectralSmoothPixel(dims, c.channels, c.size, src, x, y, byPixel);
    ASSERT_EQ(SpectralSmoothImage(dims, c.channels, c.size, src, byImage), 0);
    int differing = 0;
    for (int ch = 0; ch < c.channels; ++ch)
      for (std::int64_t i = 0; i < std::int64_t{c.width} * c.height; ++i)
        differing += std::memcmp(&byPixel[ch][i], &byImage[ch][i], sizeof(double)) != 0 ? 1 : 0;
    EXPECT_EQ(differing, 0);
  }
}

}  // namespace
}  // namespace unmix
