#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "library/guarded_run.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/fork_child.h"
#include "platform/memory.h"
#include "tolvaran/tolvaran.h"
#include "unmix/core/messages.h"
#include "unmix/core/unmix_params.h"
#include "unmix/engine/whole_run.h"

namespace tolvaran {

void KeepLargeBlocks() {
  static const bool keeping = (platform::KeepReleasedLargeBlocks(), true);
  (void)keeping;
}

namespace {

using unmix::UnmixParams;

// The caller's cube served as the raw input file: the same reader, the same
// conversion and the same line hook as a run on a file.
class CubeInput : public platform::InputFile {
 public:
  CubeInput(const std::uint16_t* values, std::size_t bytes)
      : bytes_(reinterpret_cast<const unsigned char*>(values)), size_(bytes) {}
  std::int64_t Read(void* buffer, std::size_t size) override {
    const std::size_t count = std::min(size, size_ - at_);
    if (count != 0) std::memcpy(buffer, bytes_ + at_, count);
    at_ += count;
    return static_cast<std::int64_t>(count);
  }

 private:
  const unsigned char* bytes_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// An output kept in memory: the writers' bytes, exactly as a file gets them,
// straight into the result's values. The writers write a file in rows of
// one size, `rows` of them, so the first write tells the whole size: the
// values are made once, with no growing and no copy after.
template <typename T>
class MemoryOutput : public platform::OutputFile {
 public:
  MemoryOutput(std::vector<T>& values, std::int64_t rows) : values_(values), rows_(rows) {}
  std::int64_t Write(const void* data, std::size_t size) override {
    if (at_ == 0 && size != 0 && rows_ > 0) {
      const std::size_t whole = size * static_cast<std::size_t>(rows_);
      values_.reserve((whole + sizeof(T) - 1) / sizeof(T));
      platform::AdviseHugePages(values_.data(), whole);
    }
    values_.resize((at_ + size + sizeof(T) - 1) / sizeof(T));
    if (size != 0) std::memcpy(reinterpret_cast<unsigned char*>(values_.data()) + at_, data, size);
    at_ += size;
    return static_cast<std::int64_t>(size);
  }
  bool Commit() override {
    values_.resize(at_ / sizeof(T));  // whole values only, as a reader of the file would take them
    return true;
  }

 private:
  std::vector<T>& values_;
  std::int64_t rows_;
  std::size_t at_ = 0;
};

class CubeFiles : public platform::FileSystem {
 public:
  explicit CubeFiles(const CubeView& cube) : cube_(cube) {}
  std::unique_ptr<platform::InputFile> OpenRead(std::wstring_view) override {
    const std::size_t bytes = static_cast<std::size_t>(cube_.height) * static_cast<std::size_t>(cube_.width) *
                              static_cast<std::size_t>(cube_.channels) * sizeof(std::uint16_t);
    return std::make_unique<CubeInput>(cube_.values, bytes);
  }
  std::unique_ptr<platform::OutputFile> OpenWrite(std::wstring_view, std::wstring_view) override { return nullptr; }
  bool SameFile(std::wstring_view, std::wstring_view) override { return false; }
  bool SameWriteTarget(std::wstring_view, std::wstring_view) override { return false; }

 private:
  CubeView cube_;
};

// The record a run on this cube with these options starts from, or the
// refusal's line. The sizes are the command line's ints.
std::string PrepareParams(const CubeView& cube, const Options& options, UnmixParams& params) {
  constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
  if (cube.height > kIntMax || cube.width > kIntMax) {
    unmix::SetDefaults(params);
    return "the image size is more than " + std::to_string(kIntMax) + " lines or columns\n";
  }
  FillParams(options, cube.height, cube.width, cube.channels, params);
  return {};
}

RunResult RunWhole(const CubeView& cube, const Options& options, bool writeAbundances) {
  RunResult result;
  result.outcome = Guarded(result.messages, result.status, [&](unmix::MessageSink& sink) {
    UnmixParams params;
    if (const std::string refusal = PrepareParams(cube, options, params); !refusal.empty()) {
      sink.Print(refusal);
      return Outcome::kRefused;
    }
    CubeFiles files(cube);
    MemoryOutput<double> spectra(result.spectra, cube.channels);
    MemoryOutput<std::uint16_t> abundances(result.abundances, cube.height);
    return OutcomeOf(unmix::RunWhole(files, params, cube.values != nullptr,
                                     {&spectra, writeAbundances ? &abundances : nullptr}, result.components, sink));
  });
  if (result.outcome != Outcome::kDone) {
    result.spectra.clear();
    result.abundances.clear();
  }
  return result;
}

}  // namespace

int SearchStep(std::int64_t height, std::int64_t width, std::int64_t searchPixels) {
  return unmix::BoundedSampleStep(height, width, searchPixels);
}

RunResult Unmix(const CubeView& cube, const Options& options) { return RunWhole(cube, options, true); }

RunResult FindSpectra(const CubeView& cube, const Options& options) { return RunWhole(cube, options, false); }

SolveResult Solve(const CubeView& cube, const std::vector<double>& spectra, int components, const Options& options) {
  SolveResult result;
  result.outcome = Guarded(result.messages, result.status, [&](unmix::MessageSink& sink) {
    Options asked = options;
    asked.components = components;
    UnmixParams params;
    if (const std::string refusal = PrepareParams(cube, asked, params); !refusal.empty()) {
      sink.Print(refusal);
      return Outcome::kRefused;
    }
    return OutcomeOf(
        unmix::SolveWhole(cube.values, params, spectra, components, result.abundances, result.status, sink));
  });
  if (result.outcome != Outcome::kDone) result.abundances.clear();
  return result;
}

std::string Version() { return TOLVARAN_VERSION; }

}  // namespace tolvaran
