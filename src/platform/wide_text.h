#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-8 to wide characters and back, losslessly: a byte that is not part of
// valid UTF-8 becomes U+DC80 + byte and is turned back into that byte, so any
// file name the system hands over survives the round trip.
std::wstring WidenUtf8(std::string_view utf8);
std::string NarrowToUtf8(std::wstring_view wide);

}  // namespace platform
