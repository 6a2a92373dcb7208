#include "host/core/cls_active.h"

#include "host/core/m_msg.h"

namespace host {

using platform::LongPtr;
using platform::WindowHandle;

void clsActive::ActiveCheckStart(WindowHandle hWnd) {
  TargetWnd = hWnd;
  HookWindow(TargetWnd, static_cast<clsMsg*>(this));
}

void clsActive::ActiveCheckEnd() { UnhookWindow(TargetWnd); }

void clsActive::HookWindow(WindowHandle w, clsMsg* target) {
  // Nothing here sends the window a message, so the first message that
  // reaches MsgWndProc finds both properties.
  OrgProc = platform::SetWindowLongA(w, platform::kGwlWndProc, platform::ProcAddress(&MsgWndProc));
  platform::SetPropA(w, kMsgTargetProp, reinterpret_cast<LongPtr>(target));
  platform::SetPropA(w, kOrgWndProcProp, OrgProc);
}

void clsActive::UnhookWindow(WindowHandle w) {
  // Restore the procedure before removing the properties: a message
  // arriving in between must still find both.
  OrgProc = platform::GetPropA(w, kOrgWndProcProp);
  platform::SetWindowLongA(w, platform::kGwlWndProc, OrgProc);
  platform::RemovePropA(w, kMsgTargetProp);
  platform::RemovePropA(w, kOrgWndProcProp);
  OrgProc = 0;
}

LongPtr clsActive::Message(WindowHandle hWnd, std::uint32_t uMsg, std::uintptr_t wParam, LongPtr lParam) {
  if (uMsg == platform::kWmActivate || uMsg == platform::kWmActivateApp) {
    // The whole value counts: inactive-but-minimised (high word set) is
    // non-zero and so raises Activate.
    if (events_ != nullptr) {
      if (wParam != 0) {
        events_->Activate();
      } else {
        events_->DeActivate();
      }
    }
  }
  return CallOrgProc(hWnd, uMsg, wParam, lParam);
}

LongPtr clsActive::CallOrgProc(WindowHandle w, std::uint32_t message, std::uintptr_t wParam, LongPtr lParam) {
  // Read anew for every message: nested messages share nothing else.
  OrgProc = platform::GetPropA(w, kOrgWndProcProp);
  return platform::CallWindowProcA(OrgProc, w, message, wParam, lParam);
}

}  // namespace host
