#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/temp_file.h"
#include "platform/wide_text.h"

namespace platform {
namespace {

// Keeps the temporary name within the longest file name the system takes,
// however long `base` is.
constexpr std::size_t kKeepOfBase = 200;  // leaves room for the dots, suffix and ".tmp" below 255

class PosixInputFile : public InputFile {
 public:
  explicit PosixInputFile(int fd) : fd_(fd) {}
  ~PosixInputFile() override { ::close(fd_); }

  std::int64_t Read(void* buffer, std::size_t size) override {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t got = ::read(fd_, bytes + done, size - done);
      if (got < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
  }

 private:
  int fd_;
};

std::int64_t WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = ::write(fd, bytes + done, size - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (put == 0) break;
    done += static_cast<std::size_t>(put);
  }
  return static_cast<std::int64_t>(done);
}

// Pipes and devices: there is nothing to replace, so write in place.
class DirectOutputFile : public OutputFile {
 public:
  explicit DirectOutputFile(int fd) : fd_(fd) {}
  ~DirectOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::int64_t Write(const void* data, std::size_t size) override {
    const std::int64_t put = WriteAll(fd_, data, size);
    if (put != static_cast<std::int64_t>(size)) failed_ = true;
    return put;
  }
  bool Commit() override {
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed && !failed_;
  }

 private:
  int fd_;
  bool failed_ = false;
};

class ReplacingOutputFile : public OutputFile {
 public:
  ReplacingOutputFile(int fd, std::string tempPath, std::string targetPath)
      : fd_(fd), tempPath_(std::move(tempPath)), targetPath_(std::move(targetPath)) {}
  ~ReplacingOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tempPath_.c_str());
  }
  std::int64_t Write(const void* data, std::size_t size) override {
    const std::int64_t put = WriteAll(fd_, data, size);
    if (put != static_cast<std::int64_t>(size)) failed_ = true;
    return put;
  }
  bool Commit() override {
    if (fd_ < 0 || failed_) return false;
    // Some file systems report a full disk only when the data reach it; the
    // earlier file must not be replaced by one that never arrived.
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed) return false;
    if (::rename(tempPath_.c_str(), targetPath_.c_str()) != 0) return false;
    committed_ = true;
    return true;
  }

 private:
  int fd_;
  std::string tempPath_;
  std::string targetPath_;
  bool failed_ = false;
  bool committed_ = false;
};

// A link is followed to the file it names, as opening the name would, even
// when that file does not exist yet (the run then creates it there).
std::string ResolveTarget(const std::string& path) {
  std::string current = path;
  // The same bound the kernel puts on a chain of links.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    char resolved[PATH_MAX];
    if (::realpath(current.c_str(), resolved) != nullptr) return resolved;
    // A dangling link: follow one step by hand.
    char link[PATH_MAX];
    const ssize_t length = ::readlink(current.c_str(), link, sizeof link - 1);
    if (length <= 0) return current;
    const std::string next(link, static_cast<std::size_t>(length));
    const std::size_t slash = current.rfind('/');
    current = next[0] == '/' || slash == std::string::npos ? next : current.substr(0, slash + 1) + next;
  }
  return current;
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

class PosixFileSystem : public FileSystem {
 public:
  std::unique_ptr<InputFile> OpenRead(std::wstring_view name) override {
    const std::string path = NarrowToUtf8(name);
    if (path.empty()) return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<PosixInputFile>(fd);
  }

  std::unique_ptr<OutputFile> OpenWrite(std::wstring_view name) override {
    const std::string given = NarrowToUtf8(name);
    if (given.empty()) return nullptr;
    const std::string target = ResolveTarget(given);
    struct stat info {};
    const bool exists = ::stat(target.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) return nullptr;
    // A write-protected file stays protected, although renaming over it would work.
    if (exists && ::access(target.c_str(), W_OK) != 0) return nullptr;
    if (exists && !S_ISREG(info.st_mode)) {
      const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return nullptr;
      return std::make_unique<DirectOutputFile>(fd);
    }
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp;
    const int fd = CreateTempFile(folder, base, RandomSuffix, temp);
    if (fd < 0) return nullptr;
    // Keep the mode of the file being replaced, or what a new file would get.
    if (exists) {
      (void)::fchown(fd, info.st_uid, info.st_gid);
      (void)::fchmod(fd, info.st_mode & 07777);
    } else {
      (void)::fchmod(fd, NewFileMode());
    }
    return std::make_unique<ReplacingOutputFile>(fd, std::move(temp), target);
  }

  bool SameFile(std::wstring_view a, std::wstring_view b) override {
    struct stat first {};
    struct stat second {};
    if (::stat(NarrowToUtf8(a).c_str(), &first) != 0 || ::stat(NarrowToUtf8(b).c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
};

}  // namespace

std::string RandomSuffix() {
  unsigned char bytes[9] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // A name made of zeros would be predictable.
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string suffix;
  for (unsigned char b : bytes) suffix += kDigits[b % 62];
  return suffix;
}

int CreateTempFile(const std::string& folder, const std::string& base, std::string (*suffix)(), std::string& path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string random = suffix();
    if (random.empty()) return -1;
    std::string temp = folder + "." + base.substr(0, kKeepOfBase) + "." + random + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
      path = std::move(temp);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

FileSystem& RealFiles() {
  static PosixFileSystem files;
  return files;
}

}  // namespace platform
