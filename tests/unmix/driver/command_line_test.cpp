#include "unmix/driver/command_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/wide_text.h"
#include "support/temp_dir.h"
#include "unmix/core/messages.h"

namespace unmix {
namespace {

// Compared character for character with PrintUsage, with the output for over-long tokens and with
// refused runs of the executable, so a change of wording or spacing in the program's help must be
// made here too.
const std::string kUsage =
    "Tolvaran.exe <options> <infile> <outfile>\n"
    " options:\n"
    " -c<channels>    :number of channels in the image: default 32\n"
    " -f<filter-size> :spectral filter size: odd, 0 = no filtering)\n"
    " -g<filter-size> :gaussian filter size: 0 means no filtering\n"
    " -m<grey-value>  :maximal value: default 4096\n"
    " -n<components>  :number of expected components, 2 to 4 or 0 for unknown, default 2\n"
    " -s \"<spectra>\"  :name of file with spectra\n"
    " -t<threshold>   :ignore threshold: 0.0 to 0.5)\n"
    " -u<method>      :unmix method: 0:real-time, 1:svd, 2:non-neg least-square, 3:non-neg weighted least-square\n"
    " -x<width>       :width of the image in pixels, default 512\n"
    " -y<height>      :height of the image in lines, default 512\n";

// `help` is the option's usage line without its leading space and line end; the line end is added
// here.
std::string CouldNotRead(char letter, const std::string& help) {
  return std::string("could not read argument -") + letter + " from the command line: " + help + "\n";
}
const std::string kCouldNotReadX = CouldNotRead('x', "-x<width>       :width of the image in pixels, default 512");
const std::string kCouldNotReadG = CouldNotRead('g', "-g<filter-size> :gaussian filter size: 0 means no filtering");
const std::string kCouldNotReadS = CouldNotRead('s', "-s \"<spectra>\"  :name of file with spectra");

// What parsing one line did: its result (kEnded when it ended the process),
// what it printed, and the record and names it left.
constexpr int kEnded = 99;
struct Parsed {
  int result = 0;
  std::string out;
  UnmixParams params{};
  RunNames names;
};

Parsed Parse(const std::wstring& line) {
  Parsed parsed;
  platform::StringConsole console;
  MessageSink sink(console);
  SetDefaults(parsed.params);
  try {
    parsed.result = ParseCommandLine(line, parsed.params, parsed.names, sink);
  } catch (const ProcessEnd& end) {
    EXPECT_EQ(end.status, -1);
    parsed.result = kEnded;
  }
  parsed.out = console.Text();
  return parsed;
}

// One field of the record by name, so table rows can name what they set.
double Field(const UnmixParams& p, const std::string& name) {
  if (name == "channels") return p.channels;
  if (name == "components") return p.components;
  if (name == "width") return p.width;
  if (name == "height") return p.height;
  if (name == "maxGrey") return p.maxGrey;
  if (name == "gaussianSize") return p.gaussianSize;
  if (name == "spectralFilterSize") return p.spectralFilterSize;
  if (name == "method") return p.method;
  if (name == "ignoreThreshold") return p.ignoreThreshold;
  // ADD_FAILURE does not stop the test, so a value must still be returned. Without it, a misspelt
  // field would pass in a row that expects 0.
  ADD_FAILURE() << "no field " << name;
  return 0;
}

struct FieldValue {
  const char* field;
  double value;
};

// The last four members have defaults, so a row that ends the process can stop after `out`. Empty
// `fields` means that the record is not looked at.
struct ParseCase {
  const char* name;
  std::wstring line;
  int result;
  std::string out;
  std::wstring input = {};
  std::wstring output = {};
  std::wstring spectra = {};
  std::vector<FieldValue> fields = {};
};

void Check(const ParseCase& row) {
  SCOPED_TRACE(row.name);
  const Parsed parsed = Parse(row.line);
  EXPECT_EQ(parsed.result, row.result);
  EXPECT_EQ(parsed.out, row.out);
  if (row.result == kEnded) return;  // names and fields are of no further use
  // Lines refused with -1 are compared too: names taken before the refused token must be there and
  // later ones must not. For T in -q out, input is in and output is empty. Wrapping in wstring
  // compares text rather than pointers.
  EXPECT_EQ(std::wstring(parsed.names.input), row.input);
  EXPECT_EQ(std::wstring(parsed.names.output), row.output);
  EXPECT_EQ(std::wstring(parsed.names.spectra), row.spectra);
  for (const FieldValue& f : row.fields) {
    SCOPED_TRACE(f.field);
    const double got = Field(parsed.params, f.field);
    // NaN is unequal even to itself, so a row that expects it needs its own check.
    if (std::isnan(f.value)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, f.value);
    }
  }
}

// Text left over after a number is treated differently in the two forms. In -x640abc the rest is
// dropped; in -x 640abc the number takes 640 and abc is read on as the input name, which pushes in
// to the output. Attached text without a number, as in -xabc 12, falls back to the next token.
// Ranges are not checked at this stage: -u7 and -x-5 are stored as given.
TEST(CommandLine, OptionValues) {
  const ParseCase kCases[] = {
      {"names_only_keep_defaults",
       L"T in out",
       0,
       "",
       L"in",
       L"out",
       L"",
       {{"channels", 32},
        {"components", 2},
        {"width", 512},
        {"height", 512},
        {"maxGrey", 4096},
        {"gaussianSize", 0},
        {"spectralFilterSize", 1},
        {"method", 6},
        {"ignoreThreshold", 0.1}}},
      {"attached", L"T -x640 in out", 0, "", L"in", L"out", L"", {{"width", 640}}},
      {"separate", L"T -x 640 in out", 0, "", L"in", L"out", L"", {{"width", 640}}},
      {"attached_rest_ignored", L"T -x640abc in out", 0, "", L"in", L"out", L"", {{"width", 640}}},
      {"separate_rest_is_next_token", L"T -x 640abc in", 0, "", L"abc", L"in", L"", {{"width", 640}}},
      {"attached_fails_value_from_next", L"T -xabc 12 in out", 0, "", L"in", L"out", L"", {{"width", 12}}},
      {"every_option",
       L"T -c40 -f3 -g1.5 -m255 -n3 -t0.25 -u2 -x7 -y9 in out",
       0,
       "",
       L"in",
       L"out",
       L"",
       {{"channels", 40},
        {"spectralFilterSize", 3},
        {"gaussianSize", 1.5},
        {"maxGrey", 255},
        {"components", 3},
        {"ignoreThreshold", 0.25},
        {"method", 2},
        {"width", 7},
        {"height", 9}}},
      {"any_order", L"T in -y 100 out -c7", 0, "", L"in", L"out", L"", {{"height", 100}, {"channels", 7}}},
      {"later_value_wins", L"T -x1 in -x2 out", 0, "", L"in", L"out", L"", {{"width", 2}}},
      {"out_of_range_stored",
       L"T -u7 -x-5 -n-3 in out",
       0,
       "",
       L"in",
       L"out",
       L"",
       {{"method", 7}, {"width", -5}, {"components", -3}}},
      {"value_after_tab", L"T -x\t33 in out", 0, "", L"in", L"out", L"", {{"width", 33}}},
  };
  for (const ParseCase& row : kCases) Check(row);
}

// glibc's swscanf decides what a value is; these are forms whose reading is
// fixed by its documented conversions.
TEST(CommandLine, NumberFormsReadBySwscanf) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The rows for -xinf and -x.5 fail twice: the attached text holds no integer, and neither does
  // the next token, in. For -x 1e out the integer stops after the 1 and leaves e as the input
  // name.
  const ParseCase kCases[] = {
      {"plus_sign", L"T -x+24 in out", 0, "", L"in", L"out", L"", {{"width", 24}}},
      {"real_dangling_exponent", L"T -g1e in out", 0, "", L"in", L"out", L"", {{"gaussianSize", 1}}},
      {"real_exponent", L"T -g 2e-1 in out", 0, "", L"in", L"out", L"", {{"gaussianSize", 0.2}}},
      {"real_hex", L"T -g0x1p-1 in out", 0, "", L"in", L"out", L"", {{"gaussianSize", 0.5}}},
      {"real_inf", L"T -ginf in out", 0, "", L"in", L"out", L"", {{"gaussianSize", inf}}},
      {"real_nan", L"T -gnan in out", 0, "", L"in", L"out", L"", {{"gaussianSize", nan}}},
      {"real_leading_point", L"T -t.5 in out", 0, "", L"in", L"out", L"", {{"ignoreThreshold", 0.5}}},
      {"int_stops_at_point", L"T -x12.9 in out", 0, "", L"in", L"out", L"", {{"width", 12}}},
      // As a separate value the integer takes "0"; "x1p-1" becomes a name.
      {"int_hex_separate", L"T -x 0x1p-1 out", 0, "", L"x1p-1", L"out", L"", {{"width", 0}}},
      {"int_dangling_exponent_separate", L"T -x 1e out", 0, "", L"e", L"out", L"", {{"width", 1}}},
      {"int_inf_is_no_number", L"T -xinf in out", kEnded, kCouldNotReadX},
      {"int_leading_point_is_no_number", L"T -x.5 in out", kEnded, kCouldNotReadX},
      {"real_word_is_no_number", L"T -g abc in out", kEnded, kCouldNotReadG},
      {"quoted_value_is_no_number", L"T -x \"5\" in out", kEnded, kCouldNotReadX},
  };
  for (const ParseCase& row : kCases) Check(row);
}

TEST(CommandLine, IntegerOverflowIsStillAValue) {
  // The stored value of an overflowing integer is the C library's business;
  // what is fixed is that the digits are consumed and the run goes on.
  for (const wchar_t* line : {L"T -x99999999999 in out", L"T -x 2147483648 in out", L"T -x-2147483649 in out"}) {
    SCOPED_TRACE(platform::NarrowToUtf8(line));
    const Parsed parsed = Parse(line);
    EXPECT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.out, "");
    // 2147483648 and -2147483649 lie just past the ends of a 32-bit int. In the separate form, a
    // digit left unread would become the input name, so finding in here shows that the whole
    // number was taken.
    EXPECT_STREQ(parsed.names.input, L"in");
    EXPECT_STREQ(parsed.names.output, L"out");
  }
}

// Spaces and tabs ahead of a token are skipped, but a tab inside an unquoted token stays in it, so
// in, tab, out is one name and the line lacks its second. A closing quote ends a token by itself,
// with no space needed before the next. A quote in the middle of an unquoted token is plain text.
TEST(CommandLine, TokensAndPositionals) {
  // A result of 0 needs exactly two names. What was stored before a refusal is kept: a third name
  // leaves a and b in place, and options_only keeps width 5. An unknown letter gives -1 and no
  // text, whereas a known number option without a value prints its help line and ends the process.
  const ParseCase kCases[] = {
#ifdef _WIN32
      // On Windows a slash starts an option as a minus sign does.
      {"slash_is_an_option", L"T /x640 in out", 0, "", L"in", L"out", L"", {{"width", 640}}},
      {"slash_separate_value", L"T /y 20 /n3 in out", 0, "", L"in", L"out", L"", {{"height", 20}, {"components", 3}}},
      {"slash_upper_case_letter", L"T /X640 in out", -1, "", L"", L"", L""},
      {"slash_path_is_an_option", L"T /data/in.raw out", -1, "", L"", L"", L""},
      {"windows_paths", L"T C:\\data\\cube.raw \\\\server\\share\\out.raw", 0, "", L"C:\\data\\cube.raw",
       L"\\\\server\\share\\out.raw", L""},
      {"quoted_windows_path", L"T \"C:\\my data\\cube.raw\" out", 0, "", L"C:\\my data\\cube.raw", L"out", L""},
#else
      // On Linux a slash starts absolute paths, never an option.
      {"slash_is_a_name", L"T /x640 out", 0, "", L"/x640", L"out", L"", {{"width", 512}}},
      {"absolute_paths", L"T /data/in.raw /data/out.raw", 0, "", L"/data/in.raw", L"/data/out.raw", L""},
#endif
      {"quoted_token_ends_at_quote", L"T \"in\"out", 0, "", L"in", L"out", L""},
      {"quoted_name_with_space", L"T \"my in.raw\" out", 0, "", L"my in.raw", L"out", L""},
      {"tab_inside_unquoted_token", L"T in\tout", -1, "", L"in\tout", L"", L""},
      {"quote_inside_unquoted_token", L"T a\"b out", 0, "", L"a\"b", L"out", L""},
      {"leading_blanks", L"  T \t in    out  ", 0, "", L"in", L"out", L""},
      // An empty name is no file: skipping it would shift the names that follow.
      {"empty_input_name", L"T \"\" in out", -1, "", L"", L"", L""},
      {"empty_output_name", L"T in \"\" out", -1, "", L"in", L"", L""},
      {"third_positional", L"T a b c", -1, "", L"a", L"b", L""},
      {"one_positional", L"T a", -1, "", L"a", L"", L""},
      {"no_positional", L"T", -1, "", L"", L"", L""},
      {"options_only", L"T -x5", -1, "", L"", L"", L"", {{"width", 5}}},
      {"upper_case_letter", L"T -X640 in out", -1, "", L"", L"", L""},
      {"unknown_letter", L"T in -q out", -1, "", L"in", L"", L""},
      {"digit_letter", L"T -1 in out", -1, "", L"", L"", L""},
      {"lone_minus", L"T - in out", -1, "", L"", L"", L""},
      {"int_option_at_end", L"T in out -x", kEnded, kCouldNotReadX},
      {"real_option_at_end", L"T in out -g", kEnded, kCouldNotReadG},
      {"int_option_before_end_blanks", L"T in out -x   ", kEnded, kCouldNotReadX},
  };
  for (const ParseCase& row : kCases) Check(row);
}

// Unlike the number options, -s may stand last without a value, and then an earlier spectra name
// survives. An explicitly empty name is refused and also clears the earlier one. The separate form
// takes the next token even if it looks like an option, so -s -x5 leaves the width at 512.
TEST(CommandLine, SpectraName) {
  // A quoted name attached to -s keeps its spaces as written, two in a row included, and runs to
  // the end of the line if the quote is never closed. Text right behind the closing quote is
  // dropped.
  const ParseCase kCases[] = {
      {"attached", L"T -sspec.raw in out", 0, "", L"in", L"out", L"spec.raw"},
      {"separate", L"T -s spec.raw in out", 0, "", L"in", L"out", L"spec.raw"},
      {"attached_quoted", L"T -s\"spec.raw\" in out", 0, "", L"in", L"out", L"spec.raw"},
      {"attached_quoted_rest_ignored", L"T -s\"a\"b in out", 0, "", L"in", L"out", L"a"},
      {"separate_quoted", L"T -s \"spec.raw\" in out", 0, "", L"in", L"out", L"spec.raw"},
      {"attached_quoted_with_spaces", L"T -s\"my  spec.raw\" in out", 0, "", L"in", L"out", L"my  spec.raw"},
      {"separate_quoted_with_spaces", L"T -s \"my spec.raw\" in out", 0, "", L"in", L"out", L"my spec.raw"},
      {"attached_unclosed_runs_to_end", L"T in out -s\"my spec", 0, "", L"in", L"out", L"my spec"},
      {"lone_s_at_end_keeps_nothing", L"T in out -s", 0, "", L"in", L"out", L""},
      {"lone_s_at_end_keeps_earlier", L"T -s a.raw in out -s", 0, "", L"in", L"out", L"a.raw"},
      {"empty_separate", L"T -s \"\" in out", -1, "", L"", L"", L""},
      {"empty_attached", L"T -s\"\" in out", -1, "", L"", L"", L""},
      {"empty_after_a_name", L"T -s a.raw in out -s \"\"", -1, "", L"in", L"out", L""},
      {"empty_spectra_and_input", L"T -s \"\" \"\" in out", -1, "", L"", L"", L""},
      {"separate_takes_next_token_whatever_it_is", L"T -s -x5 in out", 0, "", L"in", L"out", L"-x5", {{"width", 512}}},
#ifdef _WIN32
      {"slash_letter_s", L"T /s C:\\s.raw in out", 0, "", L"in", L"out", L"C:\\s.raw"},
#else
      {"slash_path", L"T -s /tmp/s.raw in out", 0, "", L"in", L"out", L"/tmp/s.raw"},
#endif
  };
  for (const ParseCase& row : kCases) Check(row);
}

// An attached quoted name that holds spaces has a limit of its own: 100 + 1 + 156 = 257 characters
// pass, and 258 end the run with the help line for -s, whether or not the quote is closed. With
// 100 letters in `head`, the first token has 103 characters, so the general token limit does not
// come into play.
TEST(CommandLine, JoinedSpectraNameLimit) {
  // "-s\"" + head is one token; the rest up to the quote is joined to it.
  const std::wstring head(100, L'a');
  const std::wstring fits = head + L" " + std::wstring(156, L'b');  // 257 characters
  const std::wstring tooLong = head + L" " + std::wstring(157, L'b');
  const ParseCase kCases[] = {
      {"joined_257", L"T -s\"" + fits + L"\" in out", 0, "", L"in", L"out", fits},
      {"joined_258", L"T -s\"" + tooLong + L"\" in out", kEnded, kCouldNotReadS},
      {"unclosed_258", L"T in out -s\"" + tooLong, kEnded, kCouldNotReadS},
  };
  for (const ParseCase& row : kCases) Check(row);
}

// The longest token has 259 characters; one of 260 prints the whole usage text and ends the
// process. Enclosing quotes are not counted, the program's own name is held to the same limit, and
// an option counts its minus and letter: -x with 258 digits makes 260. A separate -s name may
// therefore reach 259 where the joined form stops at 257.
TEST(CommandLine, TokenLengthLimit) {
  const std::wstring n259(259, L'n');
  const std::wstring n260(260, L'n');
  const ParseCase kCases[] = {
      {"name_259", L"T " + n259 + L" out", 0, "", n259, L"out", L""},
      {"name_260", L"T " + n260 + L" out", kEnded, kUsage},
      {"quoted_259", L"T \"" + n259 + L"\" out", 0, "", n259, L"out", L""},
      {"quoted_260", L"T \"" + n260 + L"\" out", kEnded, kUsage},
      {"process_name_259", n259 + L" in out", 0, "", L"in", L"out", L""},
      {"process_name_260", n260 + L" in out", kEnded, kUsage},
      {"option_token_260", L"T -x" + std::wstring(258, L'1') + L" in out", kEnded, kUsage},
      {"spectra_separate_260", L"T -s " + n260 + L" in out", kEnded, kUsage},
      {"spectra_separate_259", L"T -s " + n259 + L" in out", 0, "", L"in", L"out", n259},
  };
  for (const ParseCase& row : kCases) Check(row);
}

TEST(CommandLine, UsageTextAndHelp) {
  platform::StringConsole console;
  MessageSink sink(console);
  PrintUsage(sink);
  EXPECT_EQ(console.Text(), kUsage);
  EXPECT_STREQ(OptionHelp(L'a'), L"");
  EXPECT_STREQ(OptionHelp(L'X'), L"");
  // The colons line up after each option's padded form.
  for (wchar_t letter : std::wstring(L"cfgmnstuxy")) EXPECT_EQ(OptionHelp(letter)[16], L':');
}

#ifndef _WIN32
// The real executable: the command line as the shell hands it over, the exit
// status as the shell sees it (-1 is 255), and all output on standard output.
// Windows has its own in tests/windows.
TEST(CommandLine, RealExecutable) {
  test_support::TempDir dir;
  const std::string cube = dir.File("cube.raw");
  test_support::WriteBytes(cube, std::vector<unsigned char>(2 * 2 * 32 * 2, 1));
  const std::string out = dir.File("out.raw");
  const std::string spaced = dir.File("my spectra.raw");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  } const kRows[] = {
      {"no_arguments", {}, 255, kUsage},
      {"one_name", {cube}, 255, kUsage},
      {"three_names", {cube, out, out}, 255, kUsage},
      {"upper_case_option", {"-X2", cube, out}, 255, kUsage},
      {"lone_minus", {"-", cube, out}, 255, kUsage},
      {"value_missing_at_end", {cube, out, "-x"}, 255, kCouldNotReadX},
      {"value_not_a_number", {"-x", "wide", cube, out}, 255, kCouldNotReadX},
      {"separate_value_rest_is_a_name", {"-y2", "-x", "2abc", cube, out}, 255, kUsage},
      // Five components run no search, so a parsed line prints nothing at all.
      {"empty_argument_is_refused", {"-x2", "-y2", "-n5", "", cube, out}, 255, kUsage},
      {"absolute_paths_are_names", {"-x2", "-y2", "-n5", cube, out}, 0, ""},
      {"attached_values", {"-x2abc", "-y2", "-n5", cube, out}, 0, ""},
      {"spectra_name_with_space", {"-x2", "-y2", "-n5", "-s", spaced, cube, out}, 0, ""},
      {"too_long_argument", {std::string(260, 'a'), out}, 255, kUsage},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto result = test_support::RunProgram(TOLVARAN_EXE, row.args);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(test_support::ReadBytes(spaced).size(), 32u * 5 * 8);
  EXPECT_EQ(test_support::ReadBytes(out).size(), 2u * 2 * 5 * 2);
}
#endif

}  // namespace
}  // namespace unmix
