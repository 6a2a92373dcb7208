#pragma once

namespace platform {

// The command line's number reading as the GNU C library's swscanf does it
// with " %d%n" and " %lf%n" in the C locale, for C runtimes that read some
// forms otherwise (hexadecimal reals, "1e", "inf", integers past 32 bits).
// Each returns the number of characters consumed, leading white space
// included, and stores the value into `field`; 0, with `field` unchanged,
// when no number could be read.
int ScanInt(const wchar_t* text, int& field);
int ScanDouble(const wchar_t* text, double& field);

// White space as that library's C locale has it: tab, line feed, vertical
// tab, form feed, carriage return and space; no other character.
bool IsCSpace(wchar_t c);

}  // namespace platform
