#pragma once

#include <cstdint>

#include "host/platform/window_procs.h"

namespace host {

// The interface through which the replacement window procedure reaches the
// object that hooked a window. The base body answers 0; it exists to be
// implemented.
class clsMsg {
 public:
  virtual ~clsMsg() = default;
  virtual platform::LongPtr Message(platform::WindowHandle hWnd, std::uint32_t uMsg, std::uintptr_t wParam,
                                    platform::LongPtr lParam);
};

}  // namespace host
