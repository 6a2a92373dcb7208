/*
 * Starts the built program as a separate process and checks its exit status, both output streams
 * and the files it writes. RunTolvaran passes the arguments as one raw string, so splitting and
 * quoting are left to the receiving process. Usage and option texts are taken from UsageText and
 * OptionHelp, then given console line ends by Crlf to match the captured bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wide_text.h"
#include "support/temp_dir.h"
#include "unmix/driver/command_line.h"

namespace unmix {
namespace {

using test_support::ReadBytes;
using test_support::RunCommandLine;
using test_support::TempDir;

// A console program's line ends on Windows.
std::string Crlf(std::string_view text) {
  // Expects bare "\n" in the text: "a\n" becomes "a\r\n", but an existing "\r\n" would become
  // "\r\r\n".
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::wstring W(const std::string& s) { return platform::WidenUtf8(s); }

// The temporary folder as Windows names it: drive letter and backslashes.
std::wstring WindowsName(const std::string& path) {
  std::wstring name = W(path);
  for (wchar_t& c : name)
    if (c == L'/') c = L'\\';
  return name;
}

const std::wstring kProgram = W(TOLVARAN_EXE);

test_support::ProcessResult RunTolvaran(const std::wstring& arguments) {
  // The quoted program name fills the argv[0] place, so the first word of the arguments is not
  // taken for it; the quotes keep a path with spaces whole.
  return RunCommandLine(kProgram, L"\"" + WindowsName(TOLVARAN_EXE) + L"\" " + arguments);
}

TEST(WindowsProgram, CommandLineAsTheProcessReceivedIt) {
  TempDir dir;
  // 256 bytes: 2 by 2 pixels, 32 channels, two bytes a value. No row passes a channel count, so
  // the successful runs rest on the program taking 32 by itself.
  test_support::WriteBytes(dir.File("cube.raw"), std::vector<unsigned char>(2 * 2 * 32 * 2, 1));
  test_support::WriteBytes(dir.File("my cube.raw"), std::vector<unsigned char>(2 * 2 * 32 * 2, 1));
  const std::wstring cube = WindowsName(dir.File("cube.raw"));
  const std::wstring out = WindowsName(dir.File("out.raw"));
  const std::string usage = Crlf(platform::NarrowToUtf8(UsageText()));
  const std::string couldNotReadX =
      Crlf("could not read argument -x from the command line: " + platform::NarrowToUtf8(OptionHelp(L'x')) + "\n");
  // In slash_value_missing the option stands last, so no word follows that could serve as its
  // value. The 260 characters of too_long_name are one more than MAX_PATH holds beside its
  // terminating null.
  const struct {
    const char* name;
    std::wstring arguments;
    int status;
    std::string out;
  } kRows[] = {
      {"no_arguments", L"", -1, usage},
      {"slash_options", L"/x2 /y2 /n5 " + cube + L" " + out, 0, ""},
      {"slash_separate_values", L"/x 2 -y 2 /n 5 " + cube + L" " + out, 0, ""},
      {"slash_upper_case_letter", L"/X2 " + cube + L" " + out, -1, usage},
      {"slash_value_missing", cube + L" " + out + L" /x", -1, couldNotReadX},
      {"slash_value_not_a_number", L"/x wide " + cube + L" " + out, -1, couldNotReadX},
      {"quoted_name_with_space", L"-x2 -y2 -n5 \"" + WindowsName(dir.File("my cube.raw")) + L"\" " + out, 0, ""},
      {"quoted_spectra_name",
       L"-x2 -y2 -n5 /s\"" + WindowsName(dir.File("my spectra.raw")) + L"\" " + cube + L" " + out, 0, ""},
      {"absent_input", L"/x2 /y2 " + WindowsName(dir.File("absent.raw")) + L" " + out, -1,
       Crlf("input file " + platform::NarrowToUtf8(WindowsName(dir.File("absent.raw"))) + " could not be opened\n")},
      {"too_long_name", std::wstring(260, L'a') + L" " + out, -1, usage},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto result = RunTolvaran(row.arguments);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, "");
  }
  // The rows share one output name, so this sees what is left after the failing rows at the end: 2
  // x 2 pixels x 5 components x 2 bytes = 40. The spectra are 32 x 5 doubles, 1280 bytes.
  EXPECT_EQ(ReadBytes(dir.File("out.raw")).size(), 2u * 2 * 5 * 2);
  EXPECT_EQ(ReadBytes(dir.File("my spectra.raw")).size(), 32u * 5 * 8);
}

// A slash and a minus sign give the same run, file for file.
TEST(WindowsProgram, SlashAndMinusOptionsWriteTheSameFiles) {
  TempDir dir;
  std::vector<unsigned char> cube(8 * 8 * 16 * 2);
  // Fills only the first byte of each pair, in a fixed pattern that both runs read: i = 2 gives
  // 74, i = 8 gives 296 % 251 = 45.
  for (std::size_t i = 0; i < cube.size(); i += 2) cube[i] = static_cast<unsigned char>((i * 37) % 251);
  test_support::WriteBytes(dir.File("cube.raw"), cube);
  const std::wstring in = WindowsName(dir.File("cube.raw"));
  const auto minus = RunTolvaran(L"-x8 -y8 -c16 -n2 -u1 -m256 -s " + WindowsName(dir.File("a.spectra")) + L" " + in +
                                 L" " + WindowsName(dir.File("a.raw")));
  const auto slash = RunTolvaran(L"/x8 /y8 /c16 /n2 /u1 /m256 /s " + WindowsName(dir.File("b.spectra")) + L" " + in +
                                 L" " + WindowsName(dir.File("b.raw")));
  EXPECT_EQ(minus.status, slash.status);
  EXPECT_EQ(minus.out, slash.out);
  EXPECT_EQ(ReadBytes(dir.File("a.raw")), ReadBytes(dir.File("b.raw")));
  EXPECT_EQ(ReadBytes(dir.File("a.spectra")), ReadBytes(dir.File("b.spectra")));
  // Two runs failing alike would also compare equal; requiring 8 x 8 x 2 x 2 = 256 bytes shows
  // that a result was written.
  EXPECT_EQ(ReadBytes(dir.File("a.raw")).size(), 8u * 8 * 2 * 2);
}

}  // namespace
}  // namespace unmix
