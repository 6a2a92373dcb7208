#pragma once

// Hosting an ActiveX control on Windows: the control is created from its
// programmatic name alone (the registry says which server), activated in
// place in a window of ours through a container it can run in (client,
// in-place and control site, frame, ambient properties: user mode, name,
// locale, message reflection, the window's font and colours), given its
// keystrokes, driven by dispatch id through IDispatch::Invoke; its events
// arrive through its connection point at a sink of their own, by position
// in its event set as its type information lists them.

#include <windows.h>
#include <oaidl.h>
#include <objbase.h>

#include <memory>
#include <string>

#include "host/core/dispatch.h"

namespace host {

class ControlSite;

class OleControl : public DispatchObject {
 public:
  ~OleControl() override;
  OleControl(const OleControl&) = delete;
  OleControl& operator=(const OleControl&) = delete;

  [[nodiscard]] bool PutProperty(DispId id, const Variant& value) override;
  [[nodiscard]] bool GetProperty(DispId id, Variant& value) override;
  // Where events go from now on; nullptr stops them. Not owned.
  void Advise(EventSink* sink);
  // The control's own window inside the parent (nullptr for a windowless one).
  HWND Window() const;
  // True while the focus is in the control's window or one of its children.
  bool HasFocus() const;
  // Activates the control's user interface, which takes the focus.
  void Focus();
  // A keystroke of the message loop, before it is translated and dispatched:
  // true when the control took it (its accelerators and Tab order while it
  // has the focus, its mnemonics, Tab from elsewhere in the window).
  bool TranslateKey(MSG& msg);
  // A notification the control's window sent its parent, handed back to the
  // control as the matching OCM_ message (the ambient MessageReflect is true).
  bool Reflect(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  friend std::unique_ptr<OleControl> CreateOleControl(const std::wstring&, HWND, const RECT&, SIZEL, std::string&,
                                                      const std::wstring&);
  OleControl() = default;

  ControlSite* site_ = nullptr;
  IDispatch* dispatch_ = nullptr;
};

// nullptr when the control cannot be created or activated; `error` then
// says why. `rect` is in the parent's pixels, `extent` in HIMETRIC;
// `displayName` is the control's name in the container (the ambient one).
std::unique_ptr<OleControl> CreateOleControl(const std::wstring& progId, HWND parent, const RECT& rect, SIZEL extent,
                                             std::string& error, const std::wstring& displayName);

}  // namespace host
