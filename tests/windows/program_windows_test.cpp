#include <windows.h>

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

// A run ended from outside (TerminateProcess, as a kill or Wine's end on a
// signal ends it) while its outputs are open leaves no temporary file, and
// the earlier files byte for byte.
TEST(WindowsProgram, AKilledRunLeavesNoTemporaryFileAndTheEarlierFiles) {
  TempDir dir;
  constexpr int kSide = 384;
  std::vector<unsigned char> cube(static_cast<std::size_t>(kSide) * kSide * 32 * 2);
  for (std::size_t i = 0; i < cube.size(); i += 2) cube[i] = static_cast<unsigned char>((i * 37) % 251);
  test_support::WriteBytes(dir.File("cube.raw"), cube);
  const std::vector<unsigned char> earlierOut(100, 0x5a);
  const std::vector<unsigned char> earlierSpectra(64, 0xa5);
  test_support::WriteBytes(dir.File("out.raw"), earlierOut);
  test_support::WriteBytes(dir.File("spec.raw"), earlierSpectra);
  // A wide filter keeps the run busy for seconds after it opened its outputs.
  std::wstring line = L"\"" + WindowsName(TOLVARAN_EXE) + L"\" -x" + std::to_wstring(kSide) + L" -y" +
                      std::to_wstring(kSide) + L" -n3 -u2 -g80 -s " + WindowsName(dir.File("spec.raw")) + L" " +
                      WindowsName(dir.File("cube.raw")) + L" " + WindowsName(dir.File("out.raw"));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_NE(::CreateProcessW(kProgram.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &process),
            0);
  const auto temporaries = [&] {
    int count = 0;
    for (const std::string& name : dir.Entries()) count += name.ends_with(".tmp") ? 1 : 0;
    return count;
  };
  for (int wait = 0; wait < 400 && temporaries() < 2; ++wait) ::Sleep(25);
  const int open = temporaries();
  DWORD exit = 0;
  ::GetExitCodeProcess(process.hProcess, &exit);
  ::TerminateProcess(process.hProcess, 9);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  ASSERT_EQ(open, 2) << "the run did not open both outputs";
  ASSERT_EQ(exit, STILL_ACTIVE) << "the run ended before it was killed";
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"cube.raw", "out.raw", "spec.raw"}));
  EXPECT_EQ(ReadBytes(dir.File("out.raw")), earlierOut);
  EXPECT_EQ(ReadBytes(dir.File("spec.raw")), earlierSpectra);
}

}  // namespace
}  // namespace unmix
