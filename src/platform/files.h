#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

// A file opened for reading; other processes may read and write it meanwhile.
class InputFile {
 public:
  virtual ~InputFile() = default;
  // Reads up to `size` bytes, going on until that many arrive or the file
  // ends; returns the count read, or -1 on a read error.
  virtual std::int64_t Read(void* buffer, std::size_t size) = 0;
};

// A file being written. For a regular file (or a name not yet taken) the
// bytes go to a fresh temporary file beside the target, unnamed where the
// file system allows and otherwise under a name no one can predict, created
// without following links; only Commit puts it in the target's place.
// Dropping the object uncommitted, or the process being ended by a signal
// it can catch, leaves no temporary file and any earlier file untouched. A
// pipe or device is written directly.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Writes all `size` bytes unless an error stops it; returns the count written.
  virtual std::int64_t Write(const void* data, std::size_t size) = 0;
  // Makes what was written the target's whole content; false on failure,
  // in which case the target is as it was before.
  [[nodiscard]] virtual bool Commit() = 0;
  // After a failed Commit: true when it held back because the name had come
  // to lead to the file the output must keep (see FileSystem::OpenWrite).
  virtual bool HeldBackForKeptFile() const { return false; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Null when the file cannot be opened: missing, a folder, not permitted.
  virtual std::unique_ptr<InputFile> OpenRead(std::wstring_view name) = 0;
  // Starts an output; links are followed once, here, and the place found is
  // the one Commit replaces. Null when what can be known before writing
  // says the output cannot be made: folder missing or not writable, target a
  // folder or a link loop, a name too long for its folder, a file that may
  // not be written or, in a sticky folder, not replaced. When `keep` is not
  // empty, the output never replaces the file that name leads to: Commit
  // looks again right before replacing and holds back if the target has
  // become that file.
  virtual std::unique_ptr<OutputFile> OpenWrite(std::wstring_view name, std::wstring_view keep) = 0;
  std::unique_ptr<OutputFile> OpenWrite(std::wstring_view name) { return OpenWrite(name, {}); }
  // True when both names lead to one existing file (links and other spellings included).
  virtual bool SameFile(std::wstring_view a, std::wstring_view b) = 0;
  // True when writing to `a` and to `b` would put both at one place: links
  // followed (dangling ones too), other spellings of the folder, one file
  // under two names; whether or not anything is there yet.
  virtual bool SameWriteTarget(std::wstring_view a, std::wstring_view b) = 0;
};

// The machine's file system.
FileSystem& RealFiles();

}  // namespace platform
