#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/worker_limits.h"
#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace test_support {

// Everything a method reads and writes, sized for one small image.
struct SolverCase {
  unmix::UnmixParams params{};
  unmix::PlaneSet channels;    // n rows x width*height
  unmix::PlaneSet spectra;     // n rows x K
  unmix::PlaneSet abundances;  // K rows x width*height, zero
  unmix::PureRegions regions;  // what the ordering by peak moves

  std::int64_t Pixels() const { return static_cast<std::int64_t>(params.width) * params.height; }
  std::int64_t Pixel(int line, int column) const { return static_cast<std::int64_t>(line) * params.width + column; }
};

inline SolverCase MakeCase(int width, int height, int channels, int components) {
  SolverCase c;
  unmix::SetDefaults(c.params);
  c.params.width = c.params.searchWidth = width;
  c.params.height = c.params.searchHeight = height;
  c.params.channels = c.params.inputChannels = channels;
  c.params.components = components;
  c.channels = unmix::AllocPlaneSet(channels, c.Pixels());
  c.spectra = unmix::AllocPlaneSet(channels, components);
  c.abundances = unmix::AllocPlaneSet(components, c.Pixels());
  return c;
}

// A fresh case with the same parameters, channels and spectra, so every run
// of a comparison starts from the same tables.
inline SolverCase CopyCase(const SolverCase& from) {
  SolverCase c = MakeCase(from.params.width, from.params.height, from.params.channels, from.params.components);
  c.params = from.params;
  c.regions = from.regions;
  for (int ch = 0; ch < c.params.channels; ++ch) {
    std::memcpy(c.channels[ch], from.channels[ch], static_cast<std::size_t>(c.Pixels()) * 8);
    std::memcpy(c.spectra[ch], from.spectra[ch], static_cast<std::size_t>(c.params.components) * 8);
  }
  return c;
}

// A bell-shaped spectrum that is exactly 1 at `peak`, as the search delivers.
inline std::vector<double> BellSpectrum(int channels, int peak, double spread) {
  std::vector<double> s(static_cast<std::size_t>(channels));
  for (int ch = 0; ch < channels; ++ch) {
    const double d = ch - peak;
    s[static_cast<std::size_t>(ch)] = std::exp(-(d * d) / (2.0 * spread * spread));
  }
  return s;
}

inline void SetSpectrum(SolverCase& c, int component, const std::vector<double>& values) {
  for (int ch = 0; ch < c.params.channels; ++ch) c.spectra[ch][component] = values[static_cast<std::size_t>(ch)];
}

// Channel values of pixel p = sum over components of amount * spectrum.
inline void MixPixel(SolverCase& c, std::int64_t p, const std::vector<double>& amounts) {
  for (int ch = 0; ch < c.params.channels; ++ch) {
    double v = 0.0;
    for (int k = 0; k < c.params.components; ++k) v += amounts[static_cast<std::size_t>(k)] * c.spectra[ch][k];
    c.channels[ch][p] = v;
  }
}

inline void SetPixel(SolverCase& c, std::int64_t p, const std::vector<double>& values) {
  for (int ch = 0; ch < c.params.channels; ++ch) c.channels[ch][p] = values[static_cast<std::size_t>(ch)];
}

// Random grey-level amounts per pixel (fixed seed), written as exact mixtures;
// returns them as truth[k][p].
inline std::vector<std::vector<double>> MixRandomPixels(SolverCase& c, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> amount(50.0, 2000.0);
  std::vector<std::vector<double>> truth(static_cast<std::size_t>(c.params.components),
                                         std::vector<double>(static_cast<std::size_t>(c.Pixels())));
  for (std::int64_t p = 0; p < c.Pixels(); ++p) {
    std::vector<double> a(static_cast<std::size_t>(c.params.components));
    for (auto& v : a) v = amount(rng);
    for (std::size_t k = 0; k < a.size(); ++k) truth[k][static_cast<std::size_t>(p)] = a[k];
    MixPixel(c, p, a);
  }
  return truth;
}

// `count` copies of the two solve messages, in order.
inline std::string LuMessages(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text.append(unmix::kLuErrorY).append(unmix::kLuErrorX);
  return text;
}

// What a method's run leaves: its result, its messages and the bits of its
// tables (which tables is the test's choice).
struct Outcome {
  int result = 0;
  std::string text;
  std::vector<std::uint64_t> bits;
};

// Appends the bits of rows x length values of `set`, row by row.
inline void AppendBits(const unmix::PlaneSet& set, int rows, std::int64_t length, std::vector<std::uint64_t>& bits) {
  for (int r = 0; r < rows; ++r) {
    for (std::int64_t i = 0; i < length; ++i) {
      std::uint64_t b = 0;
      std::memcpy(&b, &set[r][i], 8);
      bits.push_back(b);
    }
  }
}

// Equal to the bit, naming the first value that differs.
inline void ExpectSameOutcome(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.result, want.result);
  EXPECT_EQ(got.text, want.text);
  ASSERT_EQ(got.bits.size(), want.bits.size());
  std::size_t differing = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < want.bits.size(); ++i) {
    if (got.bits[i] != want.bits[i] && differing++ == 0) first = i;
  }
  EXPECT_EQ(differing, 0u) << "first differing value at " << first;
}

}  // namespace test_support
