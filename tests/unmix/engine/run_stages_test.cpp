#include "unmix/engine/run_stages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/console.h"
#include "support/fake_files.h"
#include "support/temp_dir.h"
#include "unmix/core/messages.h"

namespace unmix {
namespace {

// The sums taken while reading stand for the values read; a filter that
// gives the planes other values must not leave them to the search.
TEST(RunStages, FiltersDropTheSumsTakenWhileReading) {
  struct Case {
    const char* name;
    double gaussian;
    int spectralFilter;
    bool kept;
  };
  const Case cases[] = {
      {"no_filter", 0.0, 1, true},
      {"gaussian", 1.0, 1, false},
      {"spectral", 0.0, 3, false},
      {"both", 2.0, 5, false},
  };
  constexpr int kW = 16, kH = 12, kC = 8;
  std::vector<std::uint16_t> values(kW * kH * kC);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>((i * 37) % 4000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FakeFiles files;
    files.files[L"cube"] = test_support::CubeBytes(values);
    UnmixParams params;
    SetDefaults(params);
    params.width = params.searchWidth = kW;
    params.height = params.searchHeight = kH;
    params.channels = params.inputChannels = kC;
    params.gaussianSize = c.gaussian;
    params.spectralFilterSize = c.spectralFilter;
    platform::StringConsole console;
    MessageSink sink(console);
    PlaneSet channels;
    ReadSums sums;
    ASSERT_EQ(ReadChannels(files, L"cube", params, channels, &sums, sink), 0) << console.Text();
    ASSERT_NE(sums, nullptr);
    ASSERT_EQ(ApplyFilters(params, channels, sums, sink), 0) << console.Text();
    EXPECT_EQ(sums != nullptr, c.kept);
  }
}

}  // namespace
}  // namespace unmix
