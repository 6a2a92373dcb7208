// Library calls on several threads of one process: each run has its own
// messages and its own out-of-memory mark, so calls run side by side and
// give the bits each gives alone.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "tolvaran/chunked.h"
#include "tolvaran/tolvaran.h"

namespace tolvaran {
namespace {

constexpr int kSide = 128;
constexpr int kChannels = 32;

// What a call leaves, as bytes, messages included.
struct Leaves {
  int status = 0;
  Outcome outcome = Outcome::kDone;
  std::vector<double> values;
  std::vector<std::uint16_t> output;
  std::string messages;

  bool operator==(const Leaves& other) const {
    // Bit for bit: not-a-number compares as its bits.
    return status == other.status && outcome == other.outcome && values.size() == other.values.size() &&
           (values.empty() || std::memcmp(values.data(), other.values.data(), values.size() * sizeof(double)) == 0) &&
           output == other.output && messages == other.messages;
  }
};

std::vector<std::uint16_t> SampleCube(int k) {
  test_support::TempDir dir;
  const auto made = test_support::RunProgram(
      MAKE_SAMPLE_CUBE_EXE,
      {"-x", std::to_string(kSide), "-y", std::to_string(kSide), "-n", std::to_string(k), dir.File("")});
  EXPECT_EQ(made.status, 0) << made.out;
  const std::vector<unsigned char> bytes = test_support::ReadBytes(dir.File("cube.raw"));
  std::vector<std::uint16_t> values(bytes.size() / 2);
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 2);
  return values;
}

TEST(Library, CallsOnTwoThreadsGiveTheBitsAndLinesOfEachAlone) {
  const std::vector<std::uint16_t> three = SampleCube(3);
  const std::vector<std::uint16_t> dark(static_cast<std::size_t>(kSide) * kSide * kChannels, 0);
  const CubeView cube{three.data(), kSide, kSide, kChannels};
  const CubeView black{dark.data(), kSide, kSide, kChannels};
  const double nan = std::numeric_limits<double>::quiet_NaN();

  // Calls that print different lines, or none: a run that finds its
  // spectra, one on a black cube that finds none, solves whose methods
  // complain, and pieces of a run.
  const std::vector<std::function<Leaves()>> calls = {
      [&] {
        Options o;
        o.components = 3;
        o.method = 2;
        const RunResult r = Unmix(cube, o);
        return Leaves{r.status, r.outcome, r.spectra, r.abundances, r.messages};
      },
      [&] {
        Options o;
        o.components = 0;
        o.method = 3;
        const RunResult r = Unmix(black, o);
        return Leaves{r.status, r.outcome, r.spectra, r.abundances, r.messages};
      },
      [&] {
        Options o;
        o.method = 0;
        const SolveResult r = Solve(cube, std::vector<double>(kChannels * 2, nan), 2, o);
        return Leaves{r.status, r.outcome, r.abundances, {}, r.messages};
      },
      [&] {
        Options o;
        o.components = 4;
        o.gaussian = 1.5;
        const RunResult r = FindSpectra(cube, o);
        return Leaves{r.status, r.outcome, r.spectra, {}, r.messages};
      },
      [&] {
        Options o;
        o.method = 3;
        o.gaussian = 1.0;
        const chunked::Rect out{40, 24, 50, 70};
        const chunked::Rect window = chunked::SolveReach(o, kSide, kSide, out);
        std::vector<std::uint16_t> raw;
        for (std::int64_t line = window.top; line < window.top + window.height; ++line) {
          const std::uint16_t* from = three.data() + (line * kSide + window.left) * kChannels;
          raw.insert(raw.end(), from, from + window.width * kChannels);
        }
        std::vector<double> spectra(kChannels * 3);
        for (int c = 0; c < kChannels; ++c)
          for (int k = 0; k < 3; ++k) spectra[c * 3 + k] = 1.0 + ((c + 5 * k) % 7);
        const chunked::Piece p = chunked::Solve({raw.data(), window.height, window.width, kChannels}, window, kSide,
                                                kSide, o, spectra, 3, out, true);
        return Leaves{p.status, p.outcome, p.values, p.output, p.messages};
      },
  };

  std::vector<Leaves> alone;
  for (const auto& call : calls) alone.push_back(call());
  EXPECT_NE(alone[1].messages, "");  // the black cube says why it finds nothing
  EXPECT_NE(alone[1].messages, alone[0].messages);

  for (std::size_t a = 0; a < calls.size(); ++a) {
    for (std::size_t b = a; b < calls.size(); ++b) {
      SCOPED_TRACE("calls " + std::to_string(a) + " and " + std::to_string(b));
      Leaves first;
      Leaves second;
      std::barrier start(2);
      std::thread other([&] {
        start.arrive_and_wait();
        second = calls[b]();
      });
      start.arrive_and_wait();
      first = calls[a]();
      other.join();
      EXPECT_TRUE(first == alone[a]) << first.messages;
      EXPECT_TRUE(second == alone[b]) << second.messages;
    }
  }
}

}  // namespace
}  // namespace tolvaran
