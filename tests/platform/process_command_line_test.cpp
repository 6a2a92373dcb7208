/*
 * Checks that JoinCommandLine turns an argument array into one wide command line. Arguments are
 * separated by single spaces, and one that is empty or holds white space is put in quotes, the
 * process name included. A quote mark inside an argument passes through as it is.
 */
#include "platform/process_command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

TEST(JoinCommandLine, JoinsLikeAWindowsCommandLine) {
  struct Row {
    const char* name;
    std::vector<const char*> argv;
    std::wstring line;
  } const kRows[] = {
      {"process_name_only", {"./Tolvaran"}, L"./Tolvaran"},
      {"single_spaces", {"Tolvaran", "-x640", "in", "out"}, L"Tolvaran -x640 in out"},
      {"empty_arg_quoted", {"Tolvaran", "", "out"}, L"Tolvaran \"\" out"},
      {"space_quoted", {"Tolvaran", "my cube.raw", "out"}, L"Tolvaran \"my cube.raw\" out"},
      {"process_name_with_space", {"/opt/my tools/Tolvaran", "in"}, L"\"/opt/my tools/Tolvaran\" in"},
      // The splitter skips any white space before a token: a leading one
      // would be lost, so every kind is quoted like a space.
      {"tab_inside_quoted", {"Tolvaran", "a\tb"}, L"Tolvaran \"a\tb\""},
      {"leading_tab_quoted", {"Tolvaran", "\tout.raw"}, L"Tolvaran \"\tout.raw\""},
      {"only_a_tab_quoted", {"Tolvaran", "\t"}, L"Tolvaran \"\t\""},
      {"line_breaks_quoted",
       {"Tolvaran", "\nout", "\rout", "\vout", "\fout"},
       L"Tolvaran \"\nout\" \"\rout\" \"\vout\" \"\fout\""},
      {"quote_not_escaped", {"Tolvaran", "-s\"x"}, L"Tolvaran -s\"x"},
      {"non_ascii", {"Tolvaran", "\xc3\xa9t\xc3\xa9 1.raw"}, L"Tolvaran \"\u00e9t\u00e9 1.raw\""},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // The count is passed separately and the vectors hold no closing null pointer, so the function
    // may read only that many entries.
    EXPECT_EQ(JoinCommandLine(static_cast<int>(row.argv.size()), row.argv.data()), row.line);
  }
}

}  // namespace
}  // namespace platform
