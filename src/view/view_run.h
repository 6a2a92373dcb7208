#pragma once

#include <cstdint>
#include <ostream>

#include "view/view_options.h"

namespace view {

// Pictures are made for images of at most this many pixels a side: a PNG
// holds 1000000, and the legends and colour bar need the rest.
constexpr int kLargestPictureSide = 990000;

// Reads the files named in `options`, refusing before anything is written
// any whose size does not match the sizes and sizes the memory cannot hold
// (`memoryBytes`; 0 asks the system). It then starts every output in the
// folder, so a name that cannot be written is refused before the work,
// makes the pictures and stacks and puts each in place when complete,
// naming each on `out`. What needs a missing file, and what cannot exist
// at these sizes, is skipped with a line saying so. Returns 0, or 1 after
// a one-line message.
[[nodiscard]] int RunView(const ViewOptions& options, std::ostream& out, std::uint64_t memoryBytes = 0);

}  // namespace view
