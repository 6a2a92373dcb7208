#pragma once

#include <cwchar>
#include <string_view>

#include "unmix/core/messages.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

// Room for a token or a file name: at most 259 characters plus the terminator.
constexpr int kNameCapacity = 260;
// The longest spectra name that a quoted name with spaces may join up to.
constexpr int kJoinedNameLimit = 257;

// The three file names of a run; an empty spectra name means no spectra file.
struct RunNames {
  wchar_t input[kNameCapacity] = {};
  wchar_t output[kNameCapacity] = {};
  wchar_t spectra[kNameCapacity] = {};
};

// Thrown where the command line ends the process at once (a token too long,
// an option value that cannot be read); the run's entry point catches it and
// ends with `status`, so tests and fuzzers can reach these paths in-process.
struct ProcessEnd {
  int status;
};

// Splits `commandLine` (the whole line, beginning with the process name) and
// fills `params` and `names`. Returns 0 when both the input and the output
// name were given, -1 otherwise (the caller prints the usage text), also
// for an empty name ("") in any place. Throws
// ProcessEnd{-1} after printing its message where the process must end.
[[nodiscard]] int ParseCommandLine(std::wstring_view commandLine, UnmixParams& params, RunNames& names,
                                   MessageSink& messages);

// Next token from `cursor` (a terminated string), copied into `dest` when it
// is not null. Returns the characters stored including the terminator; 0 when
// no token is left, and always 0 without a destination. A token of `capacity`
// characters or more prints the usage text and throws ProcessEnd{-1}.
int NextToken(const wchar_t*& cursor, wchar_t* dest, int capacity, MessageSink& messages);

// Read the value of an integer or real option, attached to `token` or from
// the cursor. Return 1; on failure print the could-not-read message and
// throw ProcessEnd{-1}.
int ReadIntArgument(const wchar_t* token, const wchar_t*& cursor, int& field, MessageSink& messages);
int ReadDoubleArgument(const wchar_t* token, const wchar_t*& cursor, double& field, MessageSink& messages);
// Reads the spectra name of option s into `name` (capacity characters).
// Returns 1, or 0 when the name given is empty ("").
int ReadNameArgument(const wchar_t* token, const wchar_t*& cursor, wchar_t* name, int capacity, MessageSink& messages);

// The help text of an option letter, or the empty text.
const wchar_t* OptionHelp(wchar_t letter);
// The usage text, exactly as printed.
std::wstring_view UsageText();
void PrintUsage(MessageSink& messages);

}  // namespace unmix
