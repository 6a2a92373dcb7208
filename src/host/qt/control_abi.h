#pragma once

// The binary contract between the host and a control library loaded by
// name. A library exports kCreateControlSymbol with the CreateControlFn
// signature; the host links against no control.

#include "host/core/dispatch.h"

class QWidget;

namespace host {

class ControlObject : public DispatchObject {
 public:
  // The control's widget, a child of the parent given at creation. Deleting
  // the ControlObject deletes the widget.
  virtual QWidget* Widget() = 0;
  // Where events go from now on; nullptr stops them. Not owned.
  virtual void Advise(EventSink* sink) = 0;
};

}  // namespace host

extern "C" {
// Yields a new control of class `className`, or nullptr for an unknown class.
using CreateControlFn = host::ControlObject* (*)(const char* className, QWidget* parent);
}

inline constexpr char kCreateControlSymbol[] = "CreateControlObject";
