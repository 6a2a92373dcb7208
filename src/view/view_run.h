#pragma once

#include <ostream>

#include "view/view_options.h"

namespace view {

// Reads the files named in `options`, refusing any whose size does not
// match the sizes before anything is written, then writes the pictures and
// stacks into the output folder and names each on `out`. What needs a
// missing file is skipped with a line saying so. Returns 0, or 1 after a
// one-line message.
[[nodiscard]] int RunView(const ViewOptions& options, std::ostream& out);

}  // namespace view
