#pragma once

#include <array>
#include <cstddef>

namespace view {

struct Rgb {
  unsigned char r;
  unsigned char g;
  unsigned char b;
};

// The Okabe-Ito colours, which stay apart for the common kinds of colour
// blindness; ordered so that component 1 (the bluest peak, as Tolvaran
// orders components) gets the bluest colour. Black is left out: it is the
// background of the composite.
constexpr std::array<Rgb, 7> kComponentColours = {{
    {86, 180, 233},   // sky blue
    {0, 158, 115},    // bluish green
    {230, 159, 0},    // orange
    {204, 121, 167},  // reddish purple
    {213, 94, 0},     // vermillion
    {0, 114, 178},    // blue
    {240, 228, 66},   // yellow
}};

// Colour of component k (0-based); repeats after seven components.
inline Rgb ComponentColour(int k) { return kComponentColours[static_cast<std::size_t>(k) % kComponentColours.size()]; }

}  // namespace view
