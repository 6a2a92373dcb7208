#include "host/core/m_msg.h"

#include "host/core/cls_msg.h"

namespace host {

platform::LongPtr clsMsg::Message(platform::WindowHandle, std::uint32_t, std::uintptr_t, platform::LongPtr) {
  return 0;
}

platform::LongPtr PLATFORM_CALLBACK MsgWndProc(platform::WindowHandle hWnd, std::uint32_t uMsg, std::uintptr_t wParam,
                                               platform::LongPtr lParam) {
  auto* target = reinterpret_cast<clsMsg*>(platform::GetPropA(hWnd, kMsgTargetProp));
  // No target: swallow the message, by design; the hook reports nothing.
  return target != nullptr ? target->Message(hWnd, uMsg, wParam, lParam) : 0;
}

}  // namespace host
