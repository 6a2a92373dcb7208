#pragma once

#include <cstdint>

namespace unmix {

// Pixels as rows of channel values, channel fastest (the raw cube's layout).
// Only read; the memory belongs to the caller.
struct PixelTable {
  const double* values = nullptr;
  std::int64_t pixels = 0;
  int channels = 0;

  const double* Row(std::int64_t p) const { return values + p * channels; }
};

}  // namespace unmix
