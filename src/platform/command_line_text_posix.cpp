#include <cwchar>
#include <cwctype>

#include "platform/command_line_text.h"

namespace platform {

bool IsOptionPrefix(wchar_t c) { return c == L'-'; }

bool IsTokenSpace(wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

int ReadInt(const wchar_t* text, int& field) {
  int consumed = 0;
  std::swscanf(text, L" %d%n", &field, &consumed);
  return consumed;
}

int ReadDouble(const wchar_t* text, double& field) {
  int consumed = 0;
  std::swscanf(text, L" %lf%n", &field, &consumed);
  return consumed;
}

}  // namespace platform
