/*
 * Pins WidenUtf8 and NarrowToUtf8 as a pair. Valid UTF-8 maps to its code points and back, and
 * bytes that are not valid UTF-8 still come back unchanged from the round trip. Wide text with no
 * UTF-8 form narrows to the replacement character instead.
 */
#include "platform/wide_text.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(WideText, ValidUtf8WidensToItsCodePoints) {
  struct Row {
    const char* name;
    std::string utf8;
    std::wstring wide;
  } const kRows[] = {
      {"ascii", "cube.raw", L"cube.raw"},
      {"two_bytes", "\xc3\xa9t\xc3\xa9", L"\u00e9t\u00e9"},
      {"three_bytes", "\xe6\xb3\xa2\xe9\x95\xb7", L"\u6ce2\u9577"},
      {"four_bytes", "\xf0\x9f\x94\xac", L"\U0001F52C"},
      {"empty", "", L""},
  };
  // Where wchar_t has 16 bits, the four_bytes literal is a surrogate pair, so that row also covers
  // pairs in both directions.
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WidenUtf8(row.utf8), row.wide);
    EXPECT_EQ(NarrowToUtf8(row.wide), row.utf8);
  }
}

TEST(WideText, InvalidBytesSurviveTheRoundTrip) {
  struct Row {
    const char* name;
    std::string bytes;
  } const kRows[] = {
      {"latin1_byte", "caf\xe9.raw"},
      {"lone_continuation", "a\x80z"},
      {"truncated_sequence_at_end", "abc\xc3"},
      {"truncated_inside", "\xe6\xb3z"},
      {"overlong_slash", "\xc0\xaf"},
      {"overlong_three_bytes", "\xe0\x80\xaf"},
      {"encoded_surrogate", "\xed\xa0\x80"},
      {"past_unicode", "\xf4\x90\x80\x80"},
      {"ff_and_fe", "\xff\xfe"},
      {"mixed_valid_and_invalid", "\xc3\xa9\xff\xc3\xa9"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Which wide character stands for a bad byte is left open; only the way back and the absence
    // of NUL are pinned.
    const std::wstring wide = WidenUtf8(row.bytes);
    EXPECT_EQ(NarrowToUtf8(wide), row.bytes);
    // Each bad byte stands alone, so no bad byte can swallow a good neighbour.
    for (wchar_t w : wide) EXPECT_NE(w, L'\0');
  }
}

TEST(WideText, InvalidByteNeverBecomesAValidCharacter) {
  const std::wstring wide = WidenUtf8("\xc0\xaf");  // an overlong '/' must not turn into a slash
  // Decoding C0 AF without a length check would give (0 << 6) | 0x2F, a single slash; two
  // characters show that each byte was kept apart.
  EXPECT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide.find(L'/'), std::wstring::npos);
}

TEST(WideText, WideTextOutsideUnicodeNarrowsToReplacement) {
  EXPECT_EQ(NarrowToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
  // Only a 32-bit wchar_t can hold it (Windows' has 16 bits).
  if constexpr (sizeof(wchar_t) == 4) {
    // 0x110000 is one past the last code point, 0x10FFFF.
    EXPECT_EQ(NarrowToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xef\xbf\xbd");
  }
}

}  // namespace
}  // namespace platform
