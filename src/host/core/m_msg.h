#pragma once

#include <cstdint>

#include "host/platform/window_procs.h"

namespace host {

// Window property holding the raw clsMsg* of the object that hooked the window.
inline constexpr char kMsgTargetProp[] = "MsgTarget";
// Window property holding the procedure the window had before it was hooked.
inline constexpr char kOrgWndProcProp[] = "OrgWndProc";

// The replacement window procedure. A plain function with no state: it finds
// its clsMsg through the window's "MsgTarget" property, borrowed (the hooking
// object outlives the hook), and answers what that object answers. Without
// a target it answers 0 and the message goes no further.
platform::LongPtr PLATFORM_CALLBACK MsgWndProc(platform::WindowHandle hWnd, std::uint32_t uMsg, std::uintptr_t wParam,
                                               platform::LongPtr lParam);

}  // namespace host
