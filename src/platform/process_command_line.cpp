#include "platform/process_command_line.h"

#include <string_view>

#include "platform/wide_text.h"

namespace platform {

std::wstring JoinCommandLine(int argc, const char* const* argv) {
  std::wstring line;
  for (int i = 0; i < argc; ++i) {
    const std::wstring arg = WidenUtf8(argv[i] == nullptr ? std::string_view() : std::string_view(argv[i]));
    if (i > 0) line += L' ';
    if (arg.empty() || arg.find(L' ') != std::wstring::npos) {
      line += L'"';
      line += arg;
      line += L'"';
    } else {
      line += arg;
    }
  }
  return line;
}

}  // namespace platform
