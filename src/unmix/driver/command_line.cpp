#include "unmix/driver/command_line.h"

#include <cwchar>
#include <string>
#include <type_traits>

#include "platform/command_line_text.h"
#include "platform/wide_text.h"
#include "unmix/core/messages.h"

namespace unmix {
namespace {

struct OptionEntry {
  wchar_t letter;
  const wchar_t* help;
};

// Each help text is the option's form padded to 16 characters, then the colon.
constexpr OptionEntry kOptions[] = {
    {L'c', L"-c<channels>    :number of channels in the image: default 32"},
    {L'f', L"-f<filter-size> :spectral filter size: odd, 0 = no filtering)"},
    {L'g', L"-g<filter-size> :gaussian filter size: 0 means no filtering"},
    {L'm', L"-m<grey-value>  :maximal value: default 4096"},
    {L'n', L"-n<components>  :number of expected components, 2 to 4 or 0 for unknown, default 2"},
    {L's', L"-s \"<spectra>\"  :name of file with spectra"},
    {L't', L"-t<threshold>   :ignore threshold: 0.0 to 0.5)"},
    {L'u',
     L"-u<method>      :unmix method: 0:real-time, 1:svd, 2:non-neg least-square, 3:non-neg weighted least-square"},
    {L'x', L"-x<width>       :width of the image in pixels, default 512"},
    {L'y', L"-y<height>      :height of the image in lines, default 512"},
};

const std::wstring& Usage() {
  static const std::wstring text = [] {
    std::wstring usage = L"Tolvaran.exe <options> <infile> <outfile>\n options:\n";
    for (wchar_t letter = L'a'; letter <= L'z'; ++letter) {
      const std::wstring help = OptionHelp(letter);
      if (!help.empty()) usage += L" " + help + L"\n";
    }
    return usage;
  }();
  return text;
}

void PrintWide(std::wstring_view text, MessageSink& messages) { messages.Print(platform::NarrowToUtf8(text)); }

[[noreturn]] void FailArgument(wchar_t letter, MessageSink& messages) {
  std::wstring message = L"could not read argument -";
  message += letter;
  message += L" from the command line: ";
  message += OptionHelp(letter);
  message += L"\n";
  PrintWide(message, messages);
  throw ProcessEnd{-1};
}

// The number of characters a number at the start of `text` takes, 0 when
// none could be read.
template <typename T>
int ScanValue(const wchar_t* text, T& field) {
  if constexpr (std::is_same_v<T, int>) {
    return platform::ReadInt(text, field);
  } else {
    return platform::ReadDouble(text, field);
  }
}

template <typename T>
int ReadNumberArgument(const wchar_t* token, const wchar_t*& cursor, T& field, MessageSink& messages) {
  const wchar_t letter = token[1];
  const wchar_t* attached = letter == L'\0' ? token + 1 : token + 2;
  if (ScanValue(attached, field) != 0) return 1;
  const int consumed = ScanValue(cursor, field);
  if (consumed != 0) {
    cursor += consumed;
    return 1;
  }
  FailArgument(letter, messages);
}

}  // namespace

const wchar_t* OptionHelp(wchar_t letter) {
  for (const OptionEntry& option : kOptions)
    if (option.letter == letter) return option.help;
  return L"";
}

std::wstring_view UsageText() { return Usage(); }

void PrintUsage(MessageSink& messages) { PrintWide(Usage(), messages); }

int NextToken(const wchar_t*& cursor, wchar_t* dest, int capacity, MessageSink& messages) {
  while (*cursor != L'\0' && platform::IsTokenSpace(*cursor)) ++cursor;
  if (*cursor == L'\0') return 0;
  wchar_t end = L' ';
  if (*cursor == L'"') {
    ++cursor;
    end = L'"';
  }
  int count = 0;
  while (*cursor != end && *cursor != L'\0') {
    // Room must stay for the terminator: a token holds at most capacity - 1.
    if (count + 1 >= capacity) {
      PrintUsage(messages);
      throw ProcessEnd{-1};
    }
    if (dest != nullptr) dest[count] = *cursor;
    ++count;
    ++cursor;
  }
  if (*cursor == L'"') ++cursor;
  if (dest == nullptr) return 0;
  dest[count] = L'\0';
  return count + 1;
}

int ReadIntArgument(const wchar_t* token, const wchar_t*& cursor, int& field, MessageSink& messages) {
  return ReadNumberArgument(token, cursor, field, messages);
}

int ReadDoubleArgument(const wchar_t* token, const wchar_t*& cursor, double& field, MessageSink& messages) {
  return ReadNumberArgument(token, cursor, field, messages);
}

int ReadNameArgument(const wchar_t* token, const wchar_t*& cursor, wchar_t* name, int capacity, MessageSink& messages) {
  const wchar_t letter = token[1];
  const wchar_t* p = letter == L'\0' ? token + 1 : token + 2;
  if (*p == L'"') {
    if (std::wcschr(p + 1, L'"') != nullptr) {
      const wchar_t* inner = p;
      return NextToken(inner, name, capacity, messages) == 1 ? 0 : 1;
    }
    // The quoted name held a space, which ended the token: join the rest of
    // the command line up to the closing quote.
    std::wstring joined(p + 1);
    while (*cursor != L'\0' && *cursor != L'"') joined += *cursor++;
    if (*cursor == L'"') ++cursor;
    if (joined.size() > static_cast<std::size_t>(kJoinedNameLimit) ||
        joined.size() + 1 > static_cast<std::size_t>(capacity))
      FailArgument(letter, messages);
    std::wmemcpy(name, joined.c_str(), joined.size() + 1);
    return 1;
  }
  if (*p != L'\0') {
    const wchar_t* inner = p;
    NextToken(inner, name, capacity, messages);
    return 1;
  }
  // A lone s at the very end keeps the earlier name; an empty name given
  // ("") is not a file and must not silently mean none.
  return NextToken(cursor, name, kNameCapacity, messages) == 1 ? 0 : 1;
}

int ParseCommandLine(std::wstring_view commandLine, UnmixParams& params, RunNames& names, MessageSink& messages) {
  // The tokenizer needs a terminated string.
  const std::wstring line(commandLine);
  const wchar_t* cursor = line.c_str();
  NextToken(cursor, nullptr, kNameCapacity, messages);
  wchar_t token[kNameCapacity];
  while (NextToken(cursor, token, kNameCapacity, messages) != 0) {
    if (platform::IsOptionPrefix(token[0])) {
      switch (token[1]) {
        case L'c': ReadIntArgument(token, cursor, params.channels, messages); break;
        case L'f': ReadIntArgument(token, cursor, params.spectralFilterSize, messages); break;
        case L'm': ReadIntArgument(token, cursor, params.maxGrey, messages); break;
        case L'n': ReadIntArgument(token, cursor, params.components, messages); break;
        case L'u': ReadIntArgument(token, cursor, params.method, messages); break;
        case L'x': ReadIntArgument(token, cursor, params.width, messages); break;
        case L'y': ReadIntArgument(token, cursor, params.height, messages); break;
        case L'g': ReadDoubleArgument(token, cursor, params.gaussianSize, messages); break;
        case L't': ReadDoubleArgument(token, cursor, params.ignoreThreshold, messages); break;
        case L's':
          if (ReadNameArgument(token, cursor, names.spectra, kNameCapacity, messages) == 0) return -1;
          break;
        default: return -1;
      }
      continue;
    }
    if (names.output[0] != L'\0') return -1;
    // An empty name ("") names no file; skipping it would shift the names.
    if (token[0] == L'\0') return -1;
    std::wcscpy(names.input[0] != L'\0' ? names.output : names.input, token);
  }
  return names.input[0] != L'\0' && names.output[0] != L'\0' ? 0 : -1;
}

}  // namespace unmix
