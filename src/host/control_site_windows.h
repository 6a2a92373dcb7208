#pragma once

// Hosting an ActiveX control on Windows: the control is created from its
// programmatic name alone (the registry says which server), activated in
// place in a window of ours through a minimal container (client site,
// in-place site and frame), driven by dispatch id through IDispatch::Invoke,
// and its events arrive through its connection point, by position in its
// event set as its type information lists them.

#include <windows.h>
#include <oaidl.h>
#include <objbase.h>

#include <memory>
#include <string>

#include "host/dispatch.h"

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

 private:
  friend std::unique_ptr<OleControl> CreateOleControl(const std::wstring&, HWND, const RECT&, SIZEL, std::string&);
  OleControl() = default;

  ControlSite* site_ = nullptr;
  IDispatch* dispatch_ = nullptr;
};

// nullptr when the control cannot be created or activated; `error` then
// says why. `rect` is in the parent's pixels, `extent` in HIMETRIC.
std::unique_ptr<OleControl> CreateOleControl(const std::wstring& progId, HWND parent, const RECT& rect, SIZEL extent,
                                             std::string& error);

}  // namespace host
