/*
 * Turns UTF-8 bytes into wide characters and back without losing malformed input. Widening takes
 * one sequence at a time and checks it fully; a byte that fails becomes a lone low surrogate, a
 * value valid text never yields. Narrowing recognises that range and puts the byte back. Both
 * directions share the escape base, so they must change together.
 */
#include "platform/wide_text.h"

#include <cstdint>

namespace platform {
namespace {

// Only bytes from 0x80 up can be invalid, so escapes span 0xDD00 to 0xDD7F.
constexpr std::uint32_t kEscapeBase = 0xDC80;

// Gives 0 for bytes that cannot start a sequence: continuations, C0, C1 and F5 upwards.
int SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

void AppendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::wstring WidenUtf8(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const int length = SequenceLength(lead);
    bool valid = length > 0 && i + static_cast<std::size_t>(length) <= utf8.size();
    std::uint32_t c = 0;
    if (valid) {
      // The mask strips the length bits: E2 82 AC gives 0xE2 & 0x0F = 2, then 0x82, then 0x20AC.
      c = length == 1 ? lead : (lead & (0xFFu >> (length + 1)));
      for (int k = 1; k < length && valid; ++k) {
        const auto cont = static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]);
        if ((cont & 0xC0) != 0x80) valid = false;
        c = (c << 6) | (cont & 0x3Fu);
      }
      // Overlong forms, surrogates and values past U+10FFFF are not valid text.
      if (valid && ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
                    (c >= 0xD800 && c <= 0xDFFF)))
        valid = false;
    }
    if (valid) {
      if constexpr (sizeof(wchar_t) == 2) {
        // UTF-16 (Windows): beyond the first plane a surrogate pair.
        if (c > 0xFFFF) {
          // U+1F600 leaves 0xF600 after the subtraction, giving the pair D83D DE00.
          out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
          c = 0xDC00 + ((c - 0x10000) & 0x3FF);
        }
      }
      out += static_cast<wchar_t>(c);
      i += static_cast<std::size_t>(length);
    } else {
      out += static_cast<wchar_t>(kEscapeBase + lead);
      // Step over one byte only, since the next may start valid text: C3 41 becomes 0xDD43, then
      // 'A'.
      ++i;
    }
  }
  return out;
}

std::string NarrowToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    auto c = static_cast<std::uint32_t>(wide[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      const std::uint32_t next = i + 1 < wide.size() ? static_cast<std::uint16_t>(wide[i + 1]) : 0;
      // Pairs are joined before the escape test, because a pair's low half may lie in the escape
      // range.
      if (c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) {
      out += static_cast<char>(c - kEscapeBase);
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

}  // namespace platform
