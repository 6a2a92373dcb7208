#pragma once

#include <string>

namespace platform {

// The whole command line as one wide string beginning with the name the
// process was started by, shaped as a Windows command line looks: the
// arguments joined by single spaces, each argument that is empty or holds
// white space (a space, tab, line break, vertical tab, form feed and the
// like) wrapped in double quotes, nothing escaped.
std::wstring JoinCommandLine(int argc, const char* const* argv);

}  // namespace platform
