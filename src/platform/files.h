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
// bytes go to a fresh temporary file beside the target, created without
// following links and under a name no one can predict, and only Commit puts
// it in the target's place; dropping the object uncommitted removes it and
// leaves any earlier file untouched. A pipe or device is written directly.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Writes all `size` bytes unless an error stops it; returns the count written.
  virtual std::int64_t Write(const void* data, std::size_t size) = 0;
  // Makes what was written the target's whole content; false on failure,
  // in which case the target is as it was before.
  [[nodiscard]] virtual bool Commit() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Null when the file cannot be opened: missing, a folder, not permitted.
  virtual std::unique_ptr<InputFile> OpenRead(std::wstring_view name) = 0;
  // Null when the output cannot be started: folder missing, target is a folder, not permitted.
  virtual std::unique_ptr<OutputFile> OpenWrite(std::wstring_view name) = 0;
  // True when both names lead to one existing file (links and other spellings included).
  virtual bool SameFile(std::wstring_view a, std::wstring_view b) = 0;
};

// The machine's file system.
FileSystem& RealFiles();

}  // namespace platform
