#pragma once

#include <cstdint>
#include <new>
#include <opencv2/core.hpp>
#include <string>

#include "platform/console.h"
#include "tolvaran/tolvaran.h"
#include "unmix/core/messages.h"
#include "unmix/core/unmix_params.h"
#include "unmix/engine/run_end.h"
#include "unmix/engine/run_in_pieces.h"

namespace tolvaran {

// Once per process, before the first call's run: a library caller runs cube
// after cube, mostly of one size, so their large blocks are worth keeping
// from one run to the next.
void KeepLargeBlocks();

// The record a run on an image of these sizes with these options starts
// from; the caller has checked that the sizes fit the command line's ints.
inline void FillParams(const Options& options, std::int64_t height, std::int64_t width, int channels,
                       unmix::UnmixParams& params) {
  unmix::SetDefaults(params);
  params.components = options.components;
  params.method = options.method;
  params.maxGrey = options.maxGrey;
  params.ignoreThreshold = options.threshold;
  params.gaussianSize = options.gaussian;
  params.spectralFilterSize = options.spectralFilter;
  unmix::SetImageSizes(params, static_cast<int>(height), static_cast<int>(width), channels);
  params.sampleStep = unmix::BoundedSampleStep(height, width, options.searchPixels);
}

// The engine's end of a run as the library's outcome: the same four ends.
inline Outcome OutcomeOf(unmix::RunEnd end) {
  static_assert(static_cast<int>(unmix::RunEnd::kDone) == static_cast<int>(Outcome::kDone) &&
                static_cast<int>(unmix::RunEnd::kRefused) == static_cast<int>(Outcome::kRefused) &&
                static_cast<int>(unmix::RunEnd::kOutOfMemory) == static_cast<int>(Outcome::kOutOfMemory) &&
                static_cast<int>(unmix::RunEnd::kEngineFault) == static_cast<int>(Outcome::kInternalError));
  return static_cast<Outcome>(end);
}

// Runs `steps` with a sink of its own for the run's messages and its
// exceptions ended the way the program ends them: calls on several threads
// run side by side. `steps` takes the sink and returns Outcome::kDone or
// another.
template <typename Steps>
Outcome Guarded(std::string& messages, int& status, Steps&& steps) {
  KeepLargeBlocks();
  platform::StringConsole console;
  Outcome outcome = Outcome::kInternalError;
  {
    unmix::MessageSink sink(console);
    const auto outOfMemory = [&] {
      sink.Print(unmix::kOutOfMemoryForRun);
      return Outcome::kOutOfMemory;
    };
    try {
      outcome = steps(sink);
    } catch (const std::bad_alloc&) {
      outcome = outOfMemory();
    } catch (const cv::Exception& error) {
      if (error.code == cv::Error::StsNoMem) {
        outcome = outOfMemory();
      } else {
        sink.Print(unmix::kInternalError);
        outcome = Outcome::kInternalError;
      }
    } catch (const std::exception&) {
      sink.Print(unmix::kInternalError);
      outcome = Outcome::kInternalError;
    }
  }
  status = outcome == Outcome::kDone ? status : -1;
  messages = console.Text();
  return outcome;
}

}  // namespace tolvaran
