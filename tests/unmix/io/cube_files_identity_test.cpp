// The cube reader and the abundance writer against their reference: the same
// planes, the same file bytes, the same messages.
#include "unmix/reference/cube_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/console.h"
#include "support/fake_files.h"
#include "support/worker_limits.h"
#include "unmix/core/messages.h"
#include "unmix/io/cube_files.h"

namespace unmix {
namespace {

using Bytes = std::vector<unsigned char>;

struct Size {
  int width, height, channels;
};
// The sizes run from a file of one 2-byte sample up to 32 and 64 channels, with line counts from 1
// to 9.
const Size kSizes[] = {{1, 1, 1}, {3, 2, 5}, {17, 9, 32}, {512, 4, 32}, {5, 7, 64}};
// Lines enough to be read in several blocks and converted on several workers.
const Size kLargeSize = {1000, 800, 3};

UnmixParams Dims(const Size& s) {
  UnmixParams params;
  SetDefaults(params);
  params.width = s.width;
  params.height = s.height;
  params.channels = s.channels;
  return params;
}

using Reader = int (*)(platform::FileSystem&, std::wstring_view, PlaneSet&, const UnmixParams&, MessageSink&);
using Writer = int (*)(platform::FileSystem&, std::wstring_view, const PlaneSet&, const UnmixParams&, MessageSink&);

// What a caller can observe of one read: the return value, the printed text and the raw bytes of
// every plane, one plane after another.
struct ReadOutcome {
  int result;
  std::string text;
  Bytes planes;
};

ReadOutcome ReadWith(Reader read, const Bytes& file, const UnmixParams& params) {
  test_support::FakeFiles files;
  files.files[L"cube"] = file;
  platform::StringConsole console;
  MessageSink sink(console);
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;
  PlaneSet channels = AllocPlaneSet(params.channels, pixels);
  ReadOutcome o{read(files, L"cube", channels, params, sink), console.Text(), {}};
  for (int c = 0; c < params.channels; ++c) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(channels[c]);
    o.planes.insert(o.planes.end(), bytes, bytes + pixels * 8);
  }
  return o;
}

TEST(CubeIdentity, ReaderMatchesTheStraightforwardOne) {
  std::mt19937 rng(5);
  std::vector<Size> sizes(std::begin(kSizes), std::end(kSizes));
  sizes.push_back(kLargeSize);
  for (const Size& s : sizes) {
    const UnmixParams params = Dims(s);
    const std::size_t full = static_cast<std::size_t>(s.width) * s.height * s.channels * 2;
    Bytes cube(full + 7);
    for (auto& b : cube) b = static_cast<unsigned char>(rng());
    // Whole, with bytes past the end, and cut inside the last line, inside
    // the first one and halfway.
    const std::size_t lengths[] = {full, full + 7, full - 1, full / static_cast<std::size_t>(s.height) / 2, full / 2};
    for (const std::size_t length : lengths) {
      SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + "x" + std::to_string(s.channels) +
                   " length " + std::to_string(length));
      const Bytes file(cube.begin(), cube.begin() + static_cast<std::ptrdiff_t>(length));
      const ReadOutcome want = ReadWith(reference::ReadCube, file, params);
      test_support::ForEachWorkerLimit([&] {
        const ReadOutcome got =
            ReadWith([](platform::FileSystem& files, std::wstring_view name, PlaneSet& planes, const UnmixParams& p,
                        MessageSink& sink) { return ReadCube(files, name, planes, p, sink); },
                     file, params);
        EXPECT_EQ(got.result, want.result);
        EXPECT_EQ(got.text, want.text);
        EXPECT_TRUE(got.planes == want.planes);
      });
    }
  }
}

TEST(CubeIdentity, WriterMatchesTheStraightforwardOne) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> value(-70000.0, 70000.0);
  const double kSpecial[] = {0.0,
                             -0.0,
                             0.5,
                             -0.5,
                             65535.9,
                             65536.0,
                             -1.0,
                             9223372036854775808.0,
                             -9223372036854775808.0,
                             9223372036854774784.0,
                             1e300,
                             std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
  for (const Size& s : kSizes) {
    for (int k = 1; k <= 4; ++k) {
      SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + " K=" + std::to_string(k));
      UnmixParams params = Dims(s);
      params.channels = k;
      const std::int64_t pixels = static_cast<std::int64_t>(s.width) * s.height;
      PlaneSet abundances = AllocPlaneSet(k, pixels);
      for (int comp = 0; comp < k; ++comp) {
        for (std::int64_t p = 0; p < pixels; ++p) {
          const unsigned r = rng() % 16;
          abundances[comp][p] = r < std::size(kSpecial) ? kSpecial[r] : value(rng);
        }
      }
      std::string text[2];
      Bytes written[2];
      int result[2];
      // The oracle writes params.channels values a pixel.
      const Writer writers[2] = {
          reference::WriteAbundances,
          [](platform::FileSystem& files, std::wstring_view name, const PlaneSet& planes, const UnmixParams& p,
             MessageSink& sink) { return WriteAbundances(files, name, planes, p, p.channels, sink); }};
      for (int i = 0; i < 2; ++i) {
        test_support::FakeFiles files;
        platform::StringConsole console;
        MessageSink sink(console);
        result[i] = writers[i](files, L"out", abundances, params, sink);
        text[i] = console.Text();
        written[i] = files.files[L"out"];
      }
      EXPECT_EQ(result[1], result[0]);
      EXPECT_EQ(text[1], text[0]);
      EXPECT_TRUE(written[1] == written[0]);
    }
  }
}

}  // namespace
}  // namespace unmix
