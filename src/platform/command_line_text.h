#pragma once

// How a command line reads on this platform, below the program's own
// rules: which characters start an option, which separate tokens, and how
// a number is read, the same way on every platform.

namespace platform {

// "-" everywhere, and "/" on Windows; on Linux a slash begins every
// absolute path, so only the minus sign starts an option there.
bool IsOptionPrefix(wchar_t c);

// White space between tokens. Windows' runtime also counts Unicode spaces
// such as U+00A0, which would split names that Linux keeps whole, so there
// only the C locale's white space counts.
bool IsTokenSpace(wchar_t c);

// A number at the start of `text` as swscanf with " %d%n" and " %lf%n" reads
// it in the GNU C library: the number of characters consumed, leading white
// space included, 0 (with `field` unchanged) when none could be read.
int ReadInt(const wchar_t* text, int& field);
int ReadDouble(const wchar_t* text, double& field);

}  // namespace platform
