#pragma once

// The refined blind search's order of steps: the count, the threshold, the
// fixed search as a start, the refinement, the diagnostics and the order by
// peak. The fixed search itself is the caller's (a whole run of the
// library's), handed in as a call.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace unmix {

struct RefinedSearchAsk {
  int components = 2;  // 2 ... 8 unless autoComponents
  int maxGrey = 4096;
  double threshold = 0.1;
  bool autoThreshold = false;
  bool autoComponents = false;
  int maxComponents = 4;
  bool refine = true;
};

// What the fixed search gave for `components` at `threshold`.
struct FixedSearchFound {
  bool outOfMemory = false;
  bool found = false;           // the run went through with status 0
  std::vector<double> spectra;  // channels x components, row by row
  std::string messages;
};
using FixedSearch = std::function<FixedSearchFound(int components, double threshold)>;

struct RefinedSearchDiagnostics {
  double threshold = 0.0;
  double residualToNoise = 0.0;
  double negativeFraction = 0.0;
  bool fixedFound = false;
  std::vector<double> anglesToFixed;
  std::vector<double> residualByCount;
  int iterations = 0;
  std::string summary;
};

struct RefinedSearchOutcome {
  int status = 0;
  bool refused = false;      // an argument or size the search cannot take; `messages` says which
  bool outOfMemory = false;  // nothing else is kept then
  int components = 0;
  std::vector<double> spectra;
  std::vector<double> fixedSpectra;
  RefinedSearchDiagnostics diagnostics;
  std::string messages;
};

// The cube: `height` x `width` pixels of `channels` values, channel fastest.
RefinedSearchOutcome RunRefinedSearch(const std::uint16_t* values, std::int64_t height, std::int64_t width,
                                      int channels, const RefinedSearchAsk& ask, const FixedSearch& fixedSearch);

}  // namespace unmix
