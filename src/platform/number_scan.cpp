#include "platform/number_scan.h"

#include <cstdlib>
#include <string>

namespace platform {
namespace {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsHexDigit(wchar_t c) { return IsDigit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }
wchar_t Lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

const wchar_t* SkipSpace(const wchar_t* p) {
  while (IsCSpace(*p)) ++p;
  return p;
}

// Reads the letters of `word` (lower case) whatever their case; on a
// mismatch the characters read so far stay consumed.
bool Word(const wchar_t*& p, const char* word, std::string& text) {
  for (; *word != '\0'; ++word) {
    if (Lower(*p) != static_cast<wchar_t>(*word)) return false;
    text += static_cast<char>(*p++);
  }
  return true;
}

// The characters the library takes into a real number. They are all ASCII,
// and what it then converts is the longest prefix strtod reads of them.
// False when the form can already not be a number.
bool CollectReal(const wchar_t*& p, std::string& text) {
  if (*p == L'\0') return false;
  const bool sign = *p == L'-' || *p == L'+';
  if (sign) {
    text += static_cast<char>(*p++);
    if (*p == L'\0') return false;
  }
  if (Lower(*p) == L'n') return Word(p, "nan", text);
  if (Lower(*p) == L'i') {
    if (!Word(p, "inf", text)) return false;
    // "infinity" whole, or just "inf" when no 'i' follows.
    if (Lower(*p) == L'i') return Word(p, "inity", text);
    return true;
  }
  wchar_t exponent = L'e';
  bool hex = false;
  bool digit = false;
  bool dot = false;
  bool inExponent = false;
  if (*p == L'0') {
    text += '0';
    ++p;
    if (Lower(*p) == L'x') {
      text += static_cast<char>(*p++);
      hex = true;
      exponent = L'p';
    } else {
      digit = true;
    }
  }
  for (;; ++p) {
    const wchar_t c = *p;
    if (IsDigit(c) || (hex && !inExponent && IsHexDigit(c))) {
      digit = true;
    } else if (inExponent && Lower(text.back()) == exponent && (c == L'-' || c == L'+')) {
    } else if (digit && !inExponent && Lower(c) == exponent) {
      inExponent = true;
      dot = true;
    } else if (!dot && c == L'.') {
      dot = true;
    } else {
      break;
    }
    text += static_cast<char>(c);
  }
  // Nothing, or a bare "0x" (signed or not), is no number.
  return !text.empty() && !(hex && text.size() == (sign ? 3u : 2u));
}

}  // namespace

bool IsCSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

int ScanInt(const wchar_t* text, int& field) {
  const wchar_t* p = SkipSpace(text);
  std::string digits;
  if (*p == L'-' || *p == L'+') digits += static_cast<char>(*p++);
  while (IsDigit(*p)) digits += static_cast<char>(*p++);
  if (digits.empty() || digits == "-" || digits == "+") return 0;
  // A long of 64 bits, saturated, then cut to the int's 32 bits.
  const long long value = std::strtoll(digits.c_str(), nullptr, 10);
  field = static_cast<int>(static_cast<unsigned long long>(value) & 0xFFFFFFFFu);
  return static_cast<int>(p - text);
}

int ScanDouble(const wchar_t* text, double& field) {
  const wchar_t* p = SkipSpace(text);
  std::string chars;
  if (!CollectReal(p, chars)) return 0;
  char* end = nullptr;
#ifdef _WIN32
  // The runtime's own strtod rounds some decimals wrongly and reads no
  // hexadecimal; MinGW's rounds correctly, as the GNU library's does.
  const double value = __mingw_strtod(chars.c_str(), &end);
#else
  const double value = std::strtod(chars.c_str(), &end);
#endif
  if (end == chars.c_str()) return 0;
  field = value;
  return static_cast<int>(p - text);
}

}  // namespace platform
