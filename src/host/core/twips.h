#pragma once

// Form coordinates are in twips; the screen has 15 twips to a pixel.

#include <cmath>

namespace host {

inline constexpr int kTwipsPerPixel = 15;

inline int TwipsToPixels(float twips) {
  return static_cast<int>(std::lround(twips / static_cast<float>(kTwipsPerPixel)));
}
inline float PixelsToTwips(int pixels) { return static_cast<float>(pixels * kTwipsPerPixel); }

}  // namespace host
