#pragma once

#include <cstdint>
#include <functional>

#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix::testing {

// Defaults for a small image of width x height pixels and `channels`
// channels, scanned whole.
inline UnmixParams SmallParams(int width, int height, int channels, int components = 2) {
  UnmixParams params;
  SetDefaults(params);
  params.width = width;
  params.height = height;
  params.channels = channels;
  params.inputChannels = channels;
  params.components = components;
  params.searchWidth = width;
  params.searchHeight = height;
  return params;
}

// A channel set whose value at (column, line, channel) comes from `value`.
inline PlaneSet MakeChannels(const UnmixParams& params, const std::function<double(int, int, int)>& value) {
  PlaneSet channels = AllocPlaneSet(params.channels, static_cast<std::int64_t>(params.width) * params.height);
  for (int ch = 0; ch < params.channels; ++ch)
    for (int y = 0; y < params.height; ++y)
      for (int x = 0; x < params.width; ++x)
        channels[ch][static_cast<std::int64_t>(y) * params.width + x] = value(x, y, ch);
  return channels;
}

}  // namespace unmix::testing
