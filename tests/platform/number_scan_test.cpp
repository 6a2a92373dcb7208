#include "platform/number_scan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cwchar>
#include <limits>
#include <random>
#include <string>

#include "platform/wide_text.h"

namespace platform {
namespace {

struct IntCase {
  const wchar_t* text;
  int consumed;
  int value;  // when consumed
};

struct RealCase {
  const wchar_t* text;
  int consumed;
  double value;  // when consumed
};

constexpr int kUnset = 77;

// What the GNU C library's swscanf makes of these forms; the scanner must
// make the same on every platform.
TEST(NumberScan, IntegerForms) {
  const IntCase kCases[] = {
      {L"640", 3, 640},
      {L"  \t640abc", 6, 640},
      {L"+24", 3, 24},
      {L"-7", 2, -7},
      {L"0x1p-1", 1, 0},
      {L"12.9", 2, 12},
      {L"99999999999", 11, 1215752191},
      {L"2147483648", 10, -2147483647 - 1},
      {L"-2147483649", 11, 2147483647},
      {L"99999999999999999999", 20, -1},
      {L"-99999999999999999999", 21, 0},
      {L"", 0, 0},
      {L"   ", 0, 0},
      {L"-", 0, 0},
      {L"+x", 0, 0},
      {L"abc", 0, 0},
      {L".5", 0, 0},
      {L"inf", 0, 0},
      {L"\u00a05", 0, 0},
      {L"\u0665", 0, 0},
      {L"\"5\"", 0, 0},
  };
  for (const IntCase& c : kCases) {
    SCOPED_TRACE(platform::NarrowToUtf8(c.text));
    int field = kUnset;
    EXPECT_EQ(ScanInt(c.text, field), c.consumed);
    EXPECT_EQ(field, c.consumed != 0 ? c.value : kUnset);
  }
}

TEST(NumberScan, RealForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const RealCase kCases[] = {
      {L"1.5", 3, 1.5},
      {L" 2e-1x", 5, 0.2},
      {L"1e", 2, 1.0},
      {L"1e+", 3, 1.0},
      {L"1e+-2", 3, 1.0},
      {L"0x1p-1", 6, 0.5},
      {L"0X1P-1", 6, 0.5},
      {L"0x", 0, 0},
      {L"0xg", 0, 0},
      {L"-0x", 0, 0},
      {L"-0x.", 4, -0.0},
      {L"0x.p1", 3, 0.0},
      {L"0x1.8", 5, 1.5},
      {L"inf", 3, inf},
      {L"-Inf", 4, -inf},
      {L"infinity", 8, inf},
      {L"infx", 3, inf},
      {L"infin", 0, 0},
      {L"nan", 3, nan},
      {L"NaN(1)", 3, nan},
      {L"na", 0, 0},
      {L".5", 2, 0.5},
      {L".", 0, 0},
      {L"-.", 0, 0},
      {L"+", 0, 0},
      {L"5.", 2, 5.0},
      {L"1.2.3", 3, 1.2},
      {L"e5", 0, 0},
      {L"1e5e", 3, 1e5},
      {L"0.1", 3, 0.1},
      {L"2.2250738585072011e-308", 23, 2.2250738585072011e-308},
      {L"1e400", 5, inf},
      {L"007", 3, 7.0},
      {L"", 0, 0},
      {L"\u00a01", 0, 0},
  };
  for (const RealCase& c : kCases) {
    SCOPED_TRACE(platform::NarrowToUtf8(c.text));
    double field = kUnset;
    EXPECT_EQ(ScanDouble(c.text, field), c.consumed);
    if (c.consumed == 0) {
      EXPECT_EQ(field, kUnset);
    } else if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(field));
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(field), std::bit_cast<std::uint64_t>(c.value));
    }
  }
}

TEST(NumberScan, CSpaces) {
  for (int c = 0; c < 0x3100; ++c) {
    const bool expected = c == ' ' || (c >= '\t' && c <= '\r');
    EXPECT_EQ(IsCSpace(static_cast<wchar_t>(c)), expected) << c;
  }
}

#ifdef __GLIBC__
// Random strings of the characters that matter, against the library itself.
TEST(NumberScan, AgreesWithThisLibrarysSwscanf) {
  const wchar_t kAlphabet[] = L" \t+-.0123456789eEpPxXaAbcdfFiInNtTy()\u00a0";
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    std::wstring text;
    const int length = static_cast<int>(random() % 14);
    for (int k = 0; k < length; ++k) text += kAlphabet[random() % (sizeof kAlphabet / sizeof(wchar_t) - 1)];
    SCOPED_TRACE(platform::NarrowToUtf8(text));
    int wantInt = kUnset;
    int gotInt = kUnset;
    int wantCount = 0;
    std::swscanf(text.c_str(), L" %d%n", &wantInt, &wantCount);
    ASSERT_EQ(ScanInt(text.c_str(), gotInt), wantCount);
    ASSERT_EQ(gotInt, wantInt);
    double wantReal = kUnset;
    double gotReal = kUnset;
    wantCount = 0;
    std::swscanf(text.c_str(), L" %lf%n", &wantReal, &wantCount);
    ASSERT_EQ(ScanDouble(text.c_str(), gotReal), wantCount);
    if (!std::isnan(wantReal)) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(gotReal), std::bit_cast<std::uint64_t>(wantReal));
    }
    ASSERT_EQ(std::isnan(gotReal), std::isnan(wantReal));
  }
}
#endif

}  // namespace
}  // namespace platform
