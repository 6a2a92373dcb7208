#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // The names in the folder, sorted.
  std::vector<std::string> Entries() const;

 private:
  std::filesystem::path path_;
};

std::vector<unsigned char> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes);

// A cube file's bytes from per-pixel values: values[pixel * channels + channel].
std::vector<unsigned char> CubeBytes(const std::vector<std::uint16_t>& values);

// Result of running a program: its exit status and everything it printed on
// standard output and on standard error, kept apart.
struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
  // Its largest resident set, in KiB.
  std::int64_t peakKiB = 0;
};

// Surroundings of a run: a limit of 0 or more caps the size of any file the
// program writes (a full disk, without filling one) or its address space
// (memory running out at any allocation); with `stdoutReaderGone` standard
// output is a pipe whose reader has already quit.
struct RunOptions {
  std::int64_t fileSizeLimit = -1;
  std::int64_t addressSpaceLimit = -1;
  bool stdoutReaderGone = false;
};
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);

// Runs `program` with `args` (no shell, so nothing is re-split or expanded).
// A `fileSizeLimit` of 0 or more caps the size of any file the program
// writes (a full disk, without filling one).
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         std::int64_t fileSizeLimit = -1);

#ifdef _WIN32
// Windows: runs `program` with `commandLine` handed over exactly as written
// (what GetCommandLineW returns in the child). The status is the exit code
// as a Windows caller reads it, so -1 stays -1.
ProcessResult RunCommandLine(const std::wstring& program, const std::wstring& commandLine);
#endif

}  // namespace test_support
