#pragma once

#include <algorithm>
#include <cstdint>

namespace unmix {

// Lines [top, top + height) and columns [left, left + width) of an image.
struct Rect {
  std::int64_t top = 0;
  std::int64_t left = 0;
  std::int64_t height = 0;
  std::int64_t width = 0;
};

// `r` grown by the given lines and columns on each side, held to an image of
// imageHeight x imageWidth (never of negative size).
inline Rect Grow(const Rect& r, std::int64_t above, std::int64_t before, std::int64_t below, std::int64_t after,
                 std::int64_t imageHeight, std::int64_t imageWidth) {
  const std::int64_t top = std::max<std::int64_t>(0, r.top - above);
  const std::int64_t left = std::max<std::int64_t>(0, r.left - before);
  const std::int64_t bottom = std::min(imageHeight, r.top + r.height + below);
  const std::int64_t right = std::min(imageWidth, r.left + r.width + after);
  return {top, left, std::max<std::int64_t>(0, bottom - top), std::max<std::int64_t>(0, right - left)};
}

inline bool Inside(const Rect& inner, const Rect& outer) {
  return inner.top >= outer.top && inner.left >= outer.left && inner.top + inner.height <= outer.top + outer.height &&
         inner.left + inner.width <= outer.left + outer.width;
}

inline bool SameRect(const Rect& a, const Rect& b) {
  return a.top == b.top && a.left == b.left && a.height == b.height && a.width == b.width;
}

}  // namespace unmix
