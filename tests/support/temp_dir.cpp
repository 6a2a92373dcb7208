/*
 * Gives tests a scratch folder, whole-file reads and writes, and a way to run a program and
 * collect its exit status, output and peak memory. RunProgram redirects the child's streams
 * between fork and exec, sets its limits there, waits for it and then reads the output files back.
 * Creating the folder and running programs are the POSIX parts; the other helpers are shared with
 * Windows.
 */
#include "support/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#ifndef _WIN32
extern char** environ;
#endif

namespace test_support {

// Windows: folder creation and program runs are in windows/temp_dir_windows.cpp.
#ifndef _WIN32
TempDir::TempDir() {
  // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
  // string.
  std::string pattern = (std::filesystem::temp_directory_path() / "unmix-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  // With an error code the removal reports failure without a filesystem exception, which must not
  // leave a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, just like an empty file.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> CubeBytes(const std::vector<std::uint16_t>& values) {
  std::vector<unsigned char> bytes;
  bytes.reserve(values.size() * 2);
  for (std::uint16_t v : values) {
    // Low byte first, whatever the machine's own order: 0x1234 becomes 34 12.
    bytes.push_back(static_cast<unsigned char>(v & 0xFF));
    bytes.push_back(static_cast<unsigned char>(v >> 8));
  }
  return bytes;
}

#ifndef _WIN32
namespace {
// Reads from the descriptor's current position, so the caller must rewind first. A read error ends
// the text just as the end of the file does.
std::string Slurp(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}
}  // namespace

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args, std::int64_t fileSizeLimit) {
  RunOptions options;
  options.fileSizeLimit = fileSizeLimit;
  return RunProgram(program, args, options);
}

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  const std::int64_t fileSizeLimit = options.fileSizeLimit;
  // Output goes through files, not pipes, so a chatty program cannot block.
  char outName[] = "/tmp/unmix-run-out-XXXXXX";
  char errName[] = "/tmp/unmix-run-err-XXXXXX";
  const int outFd = ::mkstemp(outName);
  const int errFd = ::mkstemp(errName);
  // Built before the fork, so the child need not allocate. The pointers lead into `program` and
  // `args`, and the list must end in a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ProcessResult result;
  int gone[2] = {-1, -1};
  // The read end is closed before the child exists, so the pipe has no reader and the child's
  // writes to it raise SIGPIPE.
  if (options.stdoutReaderGone && ::pipe(gone) == 0) ::close(gone[0]);
  // fork rather than posix_spawn: the limit must be set in the child alone.
  const pid_t pid = ::fork();
  // The child never returns from this block: it either becomes the program or, if execve fails,
  // leaves with 127, as a shell reports a command it cannot find.
  if (pid == 0) {
    ::dup2(gone[1] >= 0 ? gone[1] : outFd, 1);
    ::dup2(errFd, 2);
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    // A negative value means no limit. Soft and hard limit are both set, so an unprivileged
    // program cannot raise its own again.
    if (fileSizeLimit >= 0) {
      const rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // As a shell starts it, whatever this process ignores.
    ::signal(SIGPIPE, SIG_DFL);
    if (options.addressSpaceLimit >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.addressSpaceLimit),
                         static_cast<rlim_t>(options.addressSpaceLimit)};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  if (gone[1] >= 0) ::close(gone[1]);
  if (pid > 0) {
    int status = 0;
    // wait4 is used because it also hands back the child's resource usage, from which the peak
    // memory is taken.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // Death by a signal is reported as a shell does it, as 128 plus the signal number: SIGKILL, 9,
    // gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peakKiB = usage.ru_maxrss;
  }
  ::lseek(outFd, 0, SEEK_SET);
  ::lseek(errFd, 0, SEEK_SET);
  // Both reads depend on the rewinds above: the child shares the file offset, and its writes moved
  // it to the end.
  result.out = Slurp(outFd);
  result.err = Slurp(errFd);
  ::close(outFd);
  ::close(errFd);
  ::unlink(outName);
  ::unlink(errName);
  return result;
}
#endif

std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets a test compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace test_support
