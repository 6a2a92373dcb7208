#include "unmix/filters/reproducible_exp.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace unmix {
namespace {

// Uniform in [lo, hi] from the generator's bits alone, so every platform
// draws the same arguments.
double Between(std::mt19937_64& random, double lo, double hi) {
  return lo + (hi - lo) * (static_cast<double>(random() >> 11) * 0x1p-53);
}

// Every exponent the Gaussian weights take for sigma = k/32 up to 20, then
// dense draws over the weights' range, over the whole finite range (with
// the overflow and subnormal ends) and over all bit patterns.
std::vector<double> Arguments() {
  std::vector<double> x{0.0,
                        -0.0,
                        0x1p-60,
                        -0x1p-60,
                        -745.2,
                        -708.5,
                        709.8,
                        710.0,
                        -1100.0,
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (int k = 1; k <= 640; ++k) {
    const double sigma = k / 32.0;
    for (int d = 1; d <= static_cast<int>(3.0 * sigma); ++d)
      x.push_back((-d * static_cast<double>(d)) / ((2.0 * sigma) * sigma));
  }
  std::mt19937_64 random(20260);
  for (int i = 0; i < (1 << 20); ++i) x.push_back(Between(random, -4.5, 0.0));
  for (int i = 0; i < (1 << 18); ++i) x.push_back(Between(random, -746.0, 710.0));
  for (int i = 0; i < (1 << 16); ++i) x.push_back(std::bit_cast<double>(random()));
  return x;
}

std::uint64_t Fingerprint(const std::vector<double>& args, double (*f)(double)) {
  std::uint64_t hash = 14695981039346656037u;
  for (double x : args) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(f(x));
    for (int b = 0; b < 64; b += 8) hash = (hash ^ ((bits >> b) & 0xFF)) * 1099511628211u;
  }
  return hash;
}

// The GNU C library's exp over Arguments(): its plain version, and the fused
// one it takes on processors with FMA. Taken on Debian 12 (glibc 2.36).
constexpr std::uint64_t kGlibcPlain = 0x5f6ab6061fabed6b;
constexpr std::uint64_t kGlibcFused = 0x2f80ebdbf631de66;

TEST(ReproducibleExp, BothEvaluationsGiveTheGnuLibrarysBits) {
  const std::vector<double> args = Arguments();
  EXPECT_EQ(Fingerprint(args, ReproducibleExpPlain), kGlibcPlain);
  EXPECT_EQ(Fingerprint(args, ReproducibleExpFused), kGlibcFused);
  // The two differ, so the processor choice matters.
  EXPECT_NE(kGlibcPlain, kGlibcFused);
  EXPECT_EQ(Fingerprint(args, ReproducibleExp), ReproducibleExpUsesFma() ? kGlibcFused : kGlibcPlain);
}

#ifdef __GLIBC__
// Here the library itself is at hand: argument by argument, with the
// version it chose for this processor.
TEST(ReproducibleExp, MatchesThisLibraryArgumentByArgument) {
  int differing = 0;
  for (double x : Arguments()) {
    const double expected = std::exp(x);
    const double got = ReproducibleExp(x);
    if (std::bit_cast<std::uint64_t>(expected) != std::bit_cast<std::uint64_t>(got) && ++differing <= 5)
      ADD_FAILURE() << std::hexfloat << "exp(" << x << ") = " << expected << ", got " << got;
  }
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(Fingerprint(Arguments(), [](double x) { return std::exp(x); }),
            ReproducibleExpUsesFma() ? kGlibcFused : kGlibcPlain);
}
#endif

}  // namespace
}  // namespace unmix
