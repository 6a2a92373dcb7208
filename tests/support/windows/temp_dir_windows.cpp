#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/wide_text.h"
#include "support/temp_dir.h"

namespace test_support {
namespace {

std::wstring Wide(const std::string& s) { return platform::WidenUtf8(s); }

// A name as Windows quotes it for a program that splits its own command
// line the way the tested program does: in double quotes when empty or
// holding a space, nothing escaped.
std::wstring Quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find(L' ') == std::wstring::npos) return arg;
  return L"\"" + arg + L"\"";
}

HANDLE InheritableFile(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       disposition, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

std::string ReadAll(const std::wstring& path) {
  const auto bytes = ReadBytes(platform::NarrowToUtf8(path));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    const std::filesystem::path candidate =
        base / ("unmix-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(now.QuadPart));
    if (::CreateDirectoryW(candidate.wstring().c_str(), nullptr) != 0) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
}

namespace {

// The text with each CR LF as LF, when every line ends with CR LF, as a
// Windows console program's lines do; otherwise as it is, so that a bare
// line end shows up in the comparison.
std::string LinuxLineEnds(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return text;
    out += text[i];
  }
  return out;
}

}  // namespace

// The portable tests' view of a run: the text with Linux line ends and the
// status as a POSIX caller reads it (-1 as 255). RunCommandLine gives what
// a Windows caller sees. The file-size limit has no Windows counterpart; a
// run that asks for one is not meant for this platform and fails loudly.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args, std::int64_t fileSizeLimit) {
  if (fileSizeLimit >= 0) throw std::runtime_error("RunProgram: no file-size limit on Windows");
  std::wstring line = Quoted(Wide(program));
  for (const std::string& a : args) line += L" " + Quoted(Wide(a));
  ProcessResult result = RunCommandLine(Wide(program), line);
  result.status &= 0xff;
  result.out = LinuxLineEnds(result.out);
  result.err = LinuxLineEnds(result.err);
  return result;
}

ProcessResult RunCommandLine(const std::wstring& program, const std::wstring& commandLine) {
  TempDir scratch;
  const std::wstring outName = (scratch.Path() / "out.txt").wstring();
  const std::wstring errName = (scratch.Path() / "err.txt").wstring();
  HANDLE out = InheritableFile(outName, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = InheritableFile(errName, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE in = InheritableFile(L"NUL", GENERIC_READ, OPEN_EXISTING);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  std::wstring mutableLine = commandLine;
  ProcessResult result;
  if (::CreateProcessW(program.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process) != 0) {
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    // What a Windows caller reads: -1 stays -1.
    result.status = static_cast<int>(code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  ::CloseHandle(out);
  ::CloseHandle(err);
  ::CloseHandle(in);
  result.out = ReadAll(outName);
  result.err = ReadAll(errName);
  return result;
}

}  // namespace test_support
