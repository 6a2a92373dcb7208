#include "platform/command_line_text.h"
#include "platform/number_scan.h"

// Windows' runtime reads some numbers otherwise (hexadecimal reals, "1e",
// "inf", integers past 32 bits): the numbers must not depend on the
// platform, so they are read as the GNU C library reads them.

namespace platform {

bool IsOptionPrefix(wchar_t c) { return c == L'-' || c == L'/'; }

bool IsTokenSpace(wchar_t c) { return IsCSpace(c); }

int ReadInt(const wchar_t* text, int& field) { return ScanInt(text, field); }

int ReadDouble(const wchar_t* text, double& field) { return ScanDouble(text, field); }

}  // namespace platform
