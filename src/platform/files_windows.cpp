#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/temp_file.h"

namespace platform {
namespace {

// Other processes may read and write the same file meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;
// One request moves at most this much; ReadFile and WriteFile count in DWORDs.
constexpr DWORD kMaxRequest = DWORD{1} << 30;
// Keeps the temporary name within the 255 characters a name part may have.
constexpr std::size_t kKeepOfBase = 200;

class HandleOwner {
 public:
  explicit HandleOwner(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  HandleOwner(const HandleOwner&) = delete;
  HandleOwner& operator=(const HandleOwner&) = delete;
  ~HandleOwner() { Close(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  bool Close() {
    if (!valid()) return true;
    const bool closed = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE h_;
};

std::wstring Terminated(std::wstring_view name) { return std::wstring(name); }

// A file's identity: its volume and index, the same for every name and link
// that leads to it.
struct FileKey {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileKey&) const = default;
};

// Folders too (backup semantics). Links are followed, unless `ownEntry`
// asks for the entry at the name itself.
bool Identity(std::wstring_view name, FileKey& key, bool ownEntry = false) {
  if (name.empty()) return false;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (ownEntry ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HandleOwner file(::CreateFileW(Terminated(name).c_str(), FILE_READ_ATTRIBUTES, kShareAll | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, flags, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || ::GetFileInformationByHandle(file.get(), &info) == 0) return false;
  key = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

class WindowsInputFile : public InputFile {
 public:
  explicit WindowsInputFile(HANDLE h) : file_(h) {}
  std::int64_t Read(void* buffer, std::size_t size) override {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
      DWORD got = 0;
      const auto ask = static_cast<DWORD>(std::min<std::size_t>(size - done, kMaxRequest));
      if (::ReadFile(file_.get(), bytes + done, ask, &got, nullptr) == 0) {
        // A pipe whose writer has gone has simply ended.
        if (::GetLastError() == ERROR_BROKEN_PIPE) break;
        return -1;
      }
      if (got == 0) break;
      done += got;
    }
    return static_cast<std::int64_t>(done);
  }

 private:
  HandleOwner file_;
};

std::int64_t WriteAll(HANDLE h, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    DWORD put = 0;
    const auto ask = static_cast<DWORD>(std::min<std::size_t>(size - done, kMaxRequest));
    if (::WriteFile(h, bytes + done, ask, &put, nullptr) == 0 || put == 0) break;
    done += put;
  }
  return static_cast<std::int64_t>(done);
}

// Whether the file goes when its last handle closes, the process's end by
// any means (TerminateProcess, a signal to Wine) included. A file marked so
// is unmarked by the same call; FILE_FLAG_DELETE_ON_CLOSE could not be
// taken back.
bool MarkForDeletion(HANDLE h, bool deleted) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Renames the open file `h` to `target`, replacing a file there.
bool RenameTo(HANDLE h, const std::wstring& target) {
  const std::size_t nameBytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileName), target.data(), nameBytes);
  return ::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

// Devices and pipes: there is nothing to replace, so write in place.
class DirectOutputFile : public OutputFile {
 public:
  explicit DirectOutputFile(HANDLE h) : file_(h) {}
  std::int64_t Write(const void* data, std::size_t size) override {
    const std::int64_t put = WriteAll(file_.get(), data, size);
    if (put != static_cast<std::int64_t>(size)) failed_ = true;
    return put;
  }
  bool Commit() override { return file_.Close() && !failed_; }

 private:
  HandleOwner file_;
  bool failed_ = false;
};

class ReplacingOutputFile : public OutputFile {
 public:
  ReplacingOutputFile(HANDLE h, std::wstring tempPath, std::wstring targetPath, std::wstring keep,
                      std::vector<FileKey> kept)
      : file_(h),
        tempPath_(std::move(tempPath)),
        targetPath_(std::move(targetPath)),
        keep_(std::move(keep)),
        kept_(std::move(kept)) {}
  ~ReplacingOutputFile() override {
    file_.Close();
    if (!committed_) ::DeleteFileW(tempPath_.c_str());
  }
  std::int64_t Write(const void* data, std::size_t size) override {
    const std::int64_t put = WriteAll(file_.get(), data, size);
    if (put != static_cast<std::int64_t>(size)) failed_ = true;
    return put;
  }
  bool Commit() override {
    if (!file_.valid() || failed_) return false;
    // The data must be on the disk before the earlier file is given up.
    if (::FlushFileBuffers(file_.get()) == 0) return false;
    if (LeadsToKeptFile()) {
      heldBack_ = true;
      return false;
    }
    // Kept from here on: renamed through the handle, so that no moment
    // leaves the temporary file behind a kill but the one between the two calls.
    if (!MarkForDeletion(file_.get(), false)) return false;
    if (RenameTo(file_.get(), targetPath_)) {
      committed_ = true;
      return file_.Close();
    }
    // A file system that cannot rename an open file: closed, then moved.
    if (!file_.Close()) return false;
    if (::MoveFileExW(tempPath_.c_str(), targetPath_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0)
      return false;
    committed_ = true;
    return true;
  }
  bool HeldBackForKeptFile() const override { return heldBack_; }

 private:
  // What is about to be replaced, looked at right before replacing it: the
  // kept file may have been moved to the target's name, or linked there,
  // since the output was opened.
  bool LeadsToKeptFile() const {
    if (keep_.empty()) return false;
    std::vector<FileKey> kept = kept_;
    FileKey key;
    if (Identity(keep_, key)) kept.push_back(key);
    const auto isKept = [&](const FileKey& entry) { return std::find(kept.begin(), kept.end(), entry) != kept.end(); };
    return (Identity(targetPath_, key, true) && isKept(key)) || (Identity(targetPath_, key) && isKept(key));
  }

  HandleOwner file_;
  std::wstring tempPath_;
  std::wstring targetPath_;
  std::wstring keep_;
  std::vector<FileKey> kept_;
  bool failed_ = false;
  bool committed_ = false;
  bool heldBack_ = false;
};

// A symbolic link is replaced where it leads, as opening the name would
// write there; the final name comes from the opened file itself.
std::wstring ResolveTarget(const std::wstring& name, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return name;
  HandleOwner file(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return name;
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = ::GetFinalPathNameByHandleW(file.get(), path.data(), static_cast<DWORD>(path.size()), 0);
  if (length >= path.size()) {
    path.resize(length + 1);
    length = ::GetFinalPathNameByHandleW(file.get(), path.data(), static_cast<DWORD>(path.size()), 0);
  }
  if (length == 0 || length >= path.size()) return name;
  path.resize(length);
  return path;
}

// The folder part, with its separator, and the last part of a name.
std::pair<std::wstring, std::wstring> Split(const std::wstring& name) {
  const std::size_t cut = name.find_last_of(L"\\/:");
  if (cut == std::wstring::npos) return {std::wstring(), name};
  return {name.substr(0, cut + 1), name.substr(cut + 1)};
}

class WindowsFileSystem : public FileSystem {
 public:
  std::unique_ptr<InputFile> OpenRead(std::wstring_view name) override {
    if (name.empty()) return nullptr;
    // A folder cannot be opened this way: CreateFileW refuses it.
    HANDLE h = ::CreateFileW(Terminated(name).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<WindowsInputFile>(h);
  }

  std::unique_ptr<OutputFile> OpenWrite(std::wstring_view name, std::wstring_view keep) override {
    if (name.empty()) return nullptr;
    const std::wstring given = Terminated(name);
    const DWORD attributes = ::GetFileAttributesW(given.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return nullptr;
    // A write-protected file stays protected, although replacing it would work.
    if (exists && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return nullptr;
    // Devices (NUL, CON, COM1) and pipes: there is nothing to replace, so
    // they are written in place.
    HANDLE probe =
        ::CreateFileW(given.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      if (::GetFileType(probe) != FILE_TYPE_DISK) return std::make_unique<DirectOutputFile>(probe);
      ::CloseHandle(probe);
    }
    const std::wstring target = exists ? ResolveTarget(given, attributes) : given;
    std::vector<FileKey> kept;
    if (!keep.empty()) {
      FileKey keptKey;
      FileKey targetKey;
      if (Identity(keep, keptKey)) {
        if (exists && Identity(target, targetKey) && targetKey == keptKey) return nullptr;
        kept.push_back(keptKey);
      }
    }
    const auto [folder, base] = Split(target);
    std::wstring temp;
    HANDLE h = CreateTemp(folder, base, temp);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<ReplacingOutputFile>(h, std::move(temp), target, std::wstring(keep), std::move(kept));
  }

  bool SameFile(std::wstring_view a, std::wstring_view b) override {
    FileKey first;
    FileKey second;
    return Identity(a, first) && Identity(b, second) && first == second;
  }

  // Where each name would be written: the same existing file, or the same
  // last name (compared as the file system does, without case) in the same
  // folder, however the folder is spelled.
  bool SameWriteTarget(std::wstring_view a, std::wstring_view b) override {
    if (SameFile(a, b)) return true;
    FileKey firstFolder;
    FileKey secondFolder;
    std::wstring firstBase;
    std::wstring secondBase;
    if (!WritePlace(a, firstFolder, firstBase) || !WritePlace(b, secondFolder, secondBase)) return false;
    return firstFolder == secondFolder &&
           ::CompareStringOrdinal(firstBase.c_str(), static_cast<int>(firstBase.size()), secondBase.c_str(),
                                  static_cast<int>(secondBase.size()), TRUE) == CSTR_EQUAL;
  }

 private:
  static bool WritePlace(std::wstring_view name, FileKey& folderKey, std::wstring& base) {
    if (name.empty()) return false;
    const std::wstring given = Terminated(name);
    const DWORD attributes = ::GetFileAttributesW(given.c_str());
    const std::wstring target = attributes != INVALID_FILE_ATTRIBUTES ? ResolveTarget(given, attributes) : given;
    auto [folder, last] = Split(target);
    if (folder.empty()) folder = L".";
    base = std::move(last);
    return Identity(folder, folderKey);
  }

  // folder + "." + base + "." + random + ".tmp", created only when the name
  // is free (never through a link planted there); a taken name is skipped
  // for a fresh one, a few times at most.
  static HANDLE CreateTemp(const std::wstring& folder, const std::wstring& base, std::wstring& path) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string random = RandomSuffix();
      if (random.empty()) return INVALID_HANDLE_VALUE;
      std::wstring temp =
          folder + L"." + base.substr(0, kKeepOfBase) + L"." + std::wstring(random.begin(), random.end()) + L".tmp";
      HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        // Gone with the process, whichever way it ends, until the commit
        // keeps it (where marking is refused, the destructor deletes it).
        (void)MarkForDeletion(h, true);
        path = std::move(temp);
        return h;
      }
      if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return INVALID_HANDLE_VALUE;
  }
};

}  // namespace

std::string RandomSuffix() {
  unsigned char bytes[9] = {};
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return {};
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string suffix;
  for (unsigned char b : bytes) suffix += kDigits[b % 62];
  return suffix;
}

FileSystem& RealFiles() {
  static WindowsFileSystem files;
  return files;
}

}  // namespace platform
