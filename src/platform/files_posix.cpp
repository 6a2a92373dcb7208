#include <fcntl.h>
#include <linux/capability.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/temp_file.h"
#include "platform/wide_text.h"

namespace platform {
namespace {

// Keeps the temporary name within the longest file name the system takes,
// however long `base` is.
constexpr std::size_t kKeepOfBase = 200;  // leaves room for the dots, suffix and ".tmp" below 255

// ---------------------------------------------------------------------------
// Named temporary files are removed when the process is ended by a signal it
// can catch. The handler may only use async-signal-safe calls, so the names
// sit in fixed slots: the folder's descriptor and the name within it.

struct CleanupSlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 to be removed on a signal
  int folder = -1;
  char name[NAME_MAX + 1] = {};
};

constexpr int kCleanupSlots = 16;
CleanupSlot cleanupSlots[kCleanupSlots];

// Signals whose default action ends the process and that a user or a
// supervisor sends to stop a run (timeout, Ctrl-C, a closed terminal, a
// CPU limit). SIGPIPE is left to the program's own handling.
constexpr int kCleanupSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGALRM,
                                   SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};

void RemoveTempFilesAndDie(int signal) {
  const int savedErrno = errno;
  for (CleanupSlot& slot : cleanupSlots)
    if (slot.state.load() == 2) ::unlinkat(slot.folder, slot.name, 0);
  errno = savedErrno;
  // SA_RESETHAND has put the default action back; the signal is blocked
  // until the handler returns, and then ends the process as it would have.
  ::raise(signal);
}

void InstallCleanupHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const int signal : kCleanupSignals) {
      struct sigaction old {};
      if (::sigaction(signal, nullptr, &old) != 0) continue;
      // An ignored signal (nohup) stays ignored, a handler of the program stays.
      if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = RemoveTempFilesAndDie;
      sigfillset(&action.sa_mask);
      action.sa_flags = SA_RESETHAND;
      ::sigaction(signal, &action, nullptr);
    }
  });
}

// Returns the slot, or -1 when all are taken (the file then stays only as
// long as a kill does not come).
int RemoveOnSignal(int folder, const std::string& name) {
  if (name.size() > NAME_MAX) return -1;
  InstallCleanupHandlers();
  for (int i = 0; i < kCleanupSlots; ++i) {
    int expected = 0;
    if (!cleanupSlots[i].state.compare_exchange_strong(expected, 1)) continue;
    cleanupSlots[i].folder = folder;
    std::memcpy(cleanupSlots[i].name, name.c_str(), name.size() + 1);
    cleanupSlots[i].state.store(2);
    return i;
  }
  return -1;
}

void ForgetOnSignal(int& slot) {
  if (slot >= 0) cleanupSlots[slot].state.store(0);
  slot = -1;
}

// ---------------------------------------------------------------------------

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

// Pipes and devices: there is nothing to replace, so write in place. A FIFO
// is opened only when the first bytes are ready: opening it waits for a
// reader, who should not wait through the whole run.
class DirectOutputFile : public OutputFile {
 public:
  DirectOutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~DirectOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::int64_t Write(const void* data, std::size_t size) override {
    if (!Open()) return 0;
    const std::int64_t put = WriteAll(fd_, data, size);
    if (put != static_cast<std::int64_t>(size)) failed_ = true;
    return put;
  }
  bool Commit() override {
    if (!Open()) return false;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed && !failed_;
  }

 private:
  bool Open() {
    if (fd_ < 0 && !failed_) fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) failed_ = true;
    return fd_ >= 0;
  }

  int fd_;
  std::string path_;
  bool failed_ = false;
};

struct FileKey {
  dev_t device;
  ino_t node;
  bool Is(const struct stat& info) const { return info.st_dev == device && info.st_ino == node; }
};

// Everything beside the bytes that a replaced file keeps: owner, group and
// permission bits (never set-user-id or set-group-id, which would give new
// content the rights granted to the old), then the extended attributes,
// which carry the access lists (system.posix_acl_access) and labels.
// Attributes that describe the old content or grant rights (file
// capabilities, integrity hashes) are not carried. Where the file system or
// the user's rights refuse one, the rest still goes.
bool CarriedAttribute(const char* name) {
  static const char* const kNotCarried[] = {"security.capability", "security.ima", "security.evm"};
  for (const char* skipped : kNotCarried)
    if (std::strcmp(name, skipped) == 0) return false;
  return true;
}

void CarryOver(const std::string& from, const struct stat& info, int to) {
  (void)::fchown(to, info.st_uid, info.st_gid);
  (void)::fchmod(to, info.st_mode & 0777);
  const ssize_t listSize = ::llistxattr(from.c_str(), nullptr, 0);
  if (listSize <= 0) return;
  std::vector<char> names(static_cast<std::size_t>(listSize));
  const ssize_t listed = ::llistxattr(from.c_str(), names.data(), names.size());
  if (listed <= 0) return;
  std::vector<char> value;
  for (std::size_t at = 0; at < static_cast<std::size_t>(listed); at += std::strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    if (!CarriedAttribute(name)) continue;
    const ssize_t size = ::lgetxattr(from.c_str(), name, nullptr, 0);
    if (size < 0) continue;
    value.resize(static_cast<std::size_t>(size) + 1);
    const ssize_t got = ::lgetxattr(from.c_str(), name, value.data(), value.size());
    if (got < 0) continue;
    (void)::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0);
  }
}

class ReplacingOutputFile : public OutputFile {
 public:
  // `folder` is the target's folder, held open so the replace happens there
  // whatever becomes of the path to it; `tempName` is empty for an unnamed file.
  ReplacingOutputFile(int folder, std::string leaf, int fd, std::string tempName, std::string keep,
                      std::vector<FileKey> kept)
      : folder_(folder),
        leaf_(std::move(leaf)),
        fd_(fd),
        tempName_(std::move(tempName)),
        keep_(std::move(keep)),
        kept_(std::move(kept)) {
    if (!tempName_.empty()) slot_ = RemoveOnSignal(folder_, tempName_);
  }
  ~ReplacingOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !tempName_.empty()) ::unlinkat(folder_, tempName_.c_str(), 0);
    ForgetOnSignal(slot_);
    ::close(folder_);
  }
  std::int64_t Write(const void* data, std::size_t size) override {
    const std::int64_t put = WriteAll(fd_, data, size);
    if (put != static_cast<std::int64_t>(size)) failed_ = true;
    return put;
  }
  bool Commit() override {
    if (fd_ < 0 || failed_ || committed_) return false;
    // Some file systems report a full disk only when the data reach it; the
    // earlier file must not be replaced by one that never arrived.
    if (::fsync(fd_) != 0) return false;
    if (tempName_.empty() && !LinkIntoFolder()) return false;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!closed) return false;
    if (LeadsToKeptFile()) {
      heldBack_ = true;
      return false;
    }
    if (::renameat(folder_, tempName_.c_str(), folder_, leaf_.c_str()) != 0) return false;
    committed_ = true;
    ForgetOnSignal(slot_);
    return true;
  }
  bool HeldBackForKeptFile() const override { return heldBack_; }

 private:
  // An unnamed file gets a name only now, when it is complete: a kill before
  // this leaves nothing behind. It is a fresh name, so that the replace can
  // be a rename (a link cannot take the place of an existing file).
  bool LinkIntoFolder() {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string random = RandomSuffix();
      if (random.empty()) return false;
      const std::string name = TempName(leaf_, random);
      // AT_EMPTY_PATH needs a capability on older kernels; the /proc path does not.
      bool linked = ::linkat(fd_, "", folder_, name.c_str(), AT_EMPTY_PATH) == 0;
      if (!linked && errno != EEXIST)
        linked = ::linkat(AT_FDCWD, proc.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
      if (linked) {
        // Only a name that is ours: a signal must never remove a file
        // someone else has at a name tried in vain.
        tempName_ = name;
        slot_ = RemoveOnSignal(folder_, tempName_);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  // What is about to be replaced, looked at right before replacing it: the
  // kept file may have been linked to the target's name, or moved there,
  // since the output was opened.
  bool LeadsToKeptFile() const {
    if (keep_.empty()) return false;
    std::vector<FileKey> kept = kept_;
    struct stat info {};
    if (::stat(keep_.c_str(), &info) == 0) kept.push_back({info.st_dev, info.st_ino});
    const auto isKept = [&](const struct stat& entry) {
      for (const FileKey& key : kept)
        if (key.Is(entry)) return true;
      return false;
    };
    if (::fstatat(folder_, leaf_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (isKept(info)) return true;
    // A link made meanwhile would itself be replaced, not followed; still,
    // the user meant the file it leads to.
    return S_ISLNK(info.st_mode) && ::fstatat(folder_, leaf_.c_str(), &info, 0) == 0 && isKept(info);
  }

  int folder_;
  std::string leaf_;
  int fd_;
  std::string tempName_;
  std::string keep_;
  std::vector<FileKey> kept_;
  int slot_ = -1;
  bool failed_ = false;
  bool committed_ = false;
  bool heldBack_ = false;
};

// A link is followed to the file it names, as opening the name would, even
// when that file does not exist yet (the run then creates it there). False
// for a loop, or a chain longer than the kernel follows.
bool ResolveTarget(const std::string& path, std::string& target) {
  std::string current = path;
  // The same bound the kernel puts on a chain of links.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      target = current;
      return true;
    }
    char resolved[PATH_MAX];
    if (::realpath(current.c_str(), resolved) != nullptr) {
      target = resolved;
      return true;
    }
    if (errno == ELOOP) return false;
    // A dangling link: follow one step by hand.
    char link[PATH_MAX];
    const ssize_t length = ::readlink(current.c_str(), link, sizeof link - 1);
    if (length <= 0) return false;
    const std::string next(link, static_cast<std::size_t>(length));
    const std::size_t slash = current.rfind('/');
    current = next[0] == '/' || slash == std::string::npos ? next : current.substr(0, slash + 1) + next;
  }
  return false;
}

// Where a write to a name lands: its folder and the name within it.
struct Place {
  std::string folder;
  std::string leaf;
};

bool Locate(std::wstring_view name, Place& place) {
  const std::string given = NarrowToUtf8(name);
  std::string target;
  if (given.empty() || !ResolveTarget(given, target)) return false;
  const std::size_t slash = target.rfind('/');
  place.folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  place.leaf = slash == std::string::npos ? target : target.substr(slash + 1);
  // "new/" names a folder, which a file cannot be written as.
  return !place.leaf.empty() && place.leaf != "." && place.leaf != "..";
}

bool HasCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// In a sticky folder (/tmp) only the file's owner, the folder's owner or a
// holder of CAP_FOWNER may rename over a file; writing it may still be allowed.
bool MayReplace(const struct stat& folder, const struct stat& file) {
  if ((folder.st_mode & S_ISVTX) == 0) return true;
  const uid_t me = ::geteuid();
  return file.st_uid == me || folder.st_uid == me || HasCapability(CAP_FOWNER);
}

class PosixFileSystem : public FileSystem {
 public:
  explicit PosixFileSystem(bool unnamedTemps) : unnamedTemps_(unnamedTemps) {}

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

  std::unique_ptr<OutputFile> OpenWrite(std::wstring_view name, std::wstring_view keep) override {
    Place place;
    if (!Locate(name, place)) return nullptr;
    const int folder = ::open(place.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return nullptr;
    std::unique_ptr<OutputFile> file = OpenIn(folder, place, NarrowToUtf8(keep));
    // The replacing file owns the folder's descriptor from here on.
    if (!file) ::close(folder);
    return file;
  }

  bool SameFile(std::wstring_view a, std::wstring_view b) override {
    struct stat first {};
    struct stat second {};
    if (::stat(NarrowToUtf8(a).c_str(), &first) != 0 || ::stat(NarrowToUtf8(b).c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }

  bool SameWriteTarget(std::wstring_view a, std::wstring_view b) override {
    if (SameFile(a, b)) return true;
    Place first;
    Place second;
    if (!Locate(a, first) || !Locate(b, second) || first.leaf != second.leaf) return false;
    struct stat folderA {};
    struct stat folderB {};
    return ::stat(first.folder.c_str(), &folderA) == 0 && ::stat(second.folder.c_str(), &folderB) == 0 &&
           folderA.st_dev == folderB.st_dev && folderA.st_ino == folderB.st_ino;
  }

 private:
  std::unique_ptr<OutputFile> OpenIn(int folder, const Place& place, const std::string& keep) {
    const char* leaf = place.leaf.c_str();
    struct stat info {};
    bool exists = ::fstatat(folder, leaf, &info, AT_SYMLINK_NOFOLLOW) == 0;
    // Only a name that is simply not there yet may be created; a name too
    // long for the folder, or one that cannot be looked at, fails here
    // rather than at the very end.
    if (!exists && errno != ENOENT) return nullptr;
    // A link here, after resolving, is a loop or one made just now.
    if (exists && (S_ISLNK(info.st_mode) || S_ISDIR(info.st_mode))) return nullptr;
    std::vector<FileKey> kept;
    if (!keep.empty()) {
      struct stat keptInfo {};
      if (::stat(keep.c_str(), &keptInfo) == 0) {
        if (exists && keptInfo.st_dev == info.st_dev && keptInfo.st_ino == info.st_ino) return nullptr;
        kept.push_back({keptInfo.st_dev, keptInfo.st_ino});
      }
    }
    // A write-protected file stays protected, although renaming over it would work.
    if (exists && ::faccessat(folder, leaf, W_OK, 0) != 0) return nullptr;
    const std::string path = place.folder + "/" + place.leaf;
    if (exists && !S_ISREG(info.st_mode)) {
      int fd = -1;
      if (!S_ISFIFO(info.st_mode)) {
        fd = ::openat(folder, leaf, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return nullptr;
      }
      ::close(folder);
      return std::make_unique<DirectOutputFile>(fd, path);
    }
    struct stat folderInfo {};
    if (exists && (::fstat(folder, &folderInfo) != 0 || !MayReplace(folderInfo, info))) return nullptr;

    // A new file is created as any new file would be (umask, the folder's
    // default access list); a replacing one privately, until it has the
    // old file's attributes.
    const mode_t mode = exists ? 0600 : 0666;
    std::string tempName;
    int fd = -1;
    if (unnamedTemps_) fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    // Not every file system can make an unnamed file; any other refusal
    // (no right to write the folder) would meet a named one too.
    if (fd < 0 && (!unnamedTemps_ || errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
      fd = CreateTempFile(folder, place.leaf, RandomSuffix, mode, tempName);
    if (fd < 0) return nullptr;
    if (exists) CarryOver(path, info, fd);
    return std::make_unique<ReplacingOutputFile>(folder, place.leaf, fd, std::move(tempName), keep, std::move(kept));
  }

  bool unnamedTemps_;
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

std::string TempName(const std::string& base, const std::string& random) {
  std::string name = ".";
  name.append(base, 0, kKeepOfBase);
  name += '.';
  name += random;
  name += ".tmp";
  return name;
}

int CreateTempFile(int folder, const std::string& base, std::string (*suffix)(), mode_t mode, std::string& name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string random = suffix();
    if (random.empty()) return -1;
    std::string temp = TempName(base, random);
    const int fd =
        ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) {
      name = std::move(temp);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

std::unique_ptr<FileSystem> MakeNamedTempFiles() { return std::make_unique<PosixFileSystem>(false); }

FileSystem& RealFiles() {
  static PosixFileSystem files(true);
  return files;
}

}  // namespace platform
