#include "platform/process_command_line.h"

#include <algorithm>
#include <cwctype>
#include <string_view>

#include "platform/wide_text.h"

namespace platform {

std::wstring JoinCommandLine(int argc, const char* const* argv) {
  std::wstring line;
  for (int i = 0; i < argc; ++i) {
    const std::wstring arg = WidenUtf8(argv[i] == nullptr ? std::string_view() : std::string_view(argv[i]));
    if (i > 0) line += L' ';
    // The splitter skips white space before a token, so a name beginning
    // with a tab or line break would lose it unquoted: quote every argument
    // holding white space of any kind, as the splitter itself tells it.
    const bool spaced =
        std::any_of(arg.begin(), arg.end(), [](wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; });
    if (arg.empty() || spaced) {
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
