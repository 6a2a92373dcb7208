#pragma once

// Creates a control by its programmatic name "Library.Class": the library
// file Library plus the platform's suffix (no prefix) is loaded from a given folder at
// run time and asked for Class.

#include <QString>
#include <memory>

#include "host/qt/control_abi.h"

class QWidget;

namespace host {

inline constexpr char kMainControlProgId[] = "OrvelLauncher.MainControl";
// What the platform's loadable libraries end with.
inline constexpr char kControlLibrarySuffix[] = ".so";

// nullptr when the control cannot be created; `error` then says why.
std::unique_ptr<ControlObject> CreateControl(const QString& progId, const QString& folder, QWidget* parent,
                                             QString& error);

}  // namespace host
