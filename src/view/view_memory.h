#pragma once

#include <cstdint>
#include <string>

namespace view {

// The sizes of one run and which files it holds.
struct ViewSizes {
  int width = 0;
  int height = 0;
  int channels = 0;
  int components = 0;       // of the abundance and spectra files
  int truthComponents = 0;  // of the true spectra
  bool cube = false;
  bool abundances = false;
  bool spectra = false;
  bool truth = false;
};

// Bytes the run may use at its peak: the files as read, the largest single
// picture or stack made beside them with its encoded copy, 128 MiB for the
// program and the rest. UINT64_MAX when past counting.
std::uint64_t ViewPeakBytes(const ViewSizes& sizes);

// Empty when the run fits in `memoryBytes` (0: the system cannot tell, and
// only a size past counting is refused), else one message line.
std::string CheckViewMemory(const ViewSizes& sizes, std::uint64_t memoryBytes);

}  // namespace view
