// The command-line parser on arbitrary wide strings. The paths that end the
// process throw instead, so every input must come back here.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "unmix/core/messages.h"
#include "unmix/driver/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Four bytes a character; no terminator inside the string.
  std::wstring line;
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t c = 0;
    std::memcpy(&c, data + i, 4);
    c %= 0x110000;
    if (c == 0) c = L' ';
    line += static_cast<wchar_t>(c);
  }
  // Bias towards the characters that matter: fold the rest onto a small set.
  static const wchar_t kAlphabet[] = L" \t\"-/sxcgnmtuyf0123456789.e+abc";
  for (wchar_t& c : line)
    if (c > 0x7F) c = kAlphabet[static_cast<std::uint32_t>(c) % (sizeof kAlphabet / sizeof(wchar_t) - 1)];
  platform::StringConsole console;
  unmix::MessageSink sink(console);
  unmix::UnmixParams params;
  unmix::SetDefaults(params);
  unmix::RunNames names;
  try {
    const int result = unmix::ParseCommandLine(line, params, names, sink);
    if (result != 0 && result != -1) __builtin_trap();
    if (result == 0 && (names.input[0] == L'\0' || names.output[0] == L'\0')) __builtin_trap();
  } catch (const unmix::ProcessEnd& end) {
    if (end.status != -1) __builtin_trap();
  }
  // Every name stays within its buffer with its terminator.
  for (const wchar_t* name : {names.input, names.output, names.spectra})
    if (wcsnlen(name, unmix::kNameCapacity) >= static_cast<std::size_t>(unmix::kNameCapacity)) __builtin_trap();
  return 0;
}
