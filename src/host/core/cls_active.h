#pragma once

#include <cstdint>

#include "host/core/cls_msg.h"
#include "host/platform/window_procs.h"

namespace host {

// Receives the tracker's events, synchronously, while the activation message
// is handled and before the window's previous procedure sees it.
class clsActiveEvents {
 public:
  virtual ~clsActiveEvents() = default;
  virtual void Activate() = 0;
  virtual void DeActivate() = 0;
};

// Watches one window's WM_ACTIVATE and WM_ACTIVATEAPP by putting MsgWndProc in
// front of its procedure. Every message still reaches the previous procedure
// unchanged, and its answer is the window's answer.
//
// The window's "MsgTarget" property holds this object's address without
// owning it: call ActiveCheckEnd while the window exists and before the
// object is destroyed. Every step carries on when one fails; nothing is
// reported.
class clsActive : public clsMsg {
 public:
  explicit clsActive(clsActiveEvents* events) : events_(events) {}

  void ActiveCheckStart(platform::WindowHandle hWnd);
  void ActiveCheckEnd();

  // clsMsg_Message: raises the event for an activation message, then hands
  // the message on.
  platform::LongPtr Message(platform::WindowHandle hWnd, std::uint32_t uMsg, std::uintptr_t wParam,
                            platform::LongPtr lParam) override;

  platform::LongPtr OrgProc = 0;  // previous procedure while hooked, else 0
  platform::WindowHandle TargetWnd = 0;

 private:
  void HookWindow(platform::WindowHandle w, clsMsg* target);
  void UnhookWindow(platform::WindowHandle w);
  platform::LongPtr CallOrgProc(platform::WindowHandle w, std::uint32_t message, std::uintptr_t wParam,
                                platform::LongPtr lParam);

  clsActiveEvents* events_;
};

}  // namespace host
