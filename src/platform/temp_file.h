#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace platform {

class FileSystem;

// The random part of a temporary file's name: 9 characters of 62 kinds from
// the kernel's random source (over 53 bits), so no one can plant a file or
// link at the name beforehand. Empty when the system gives no randomness.
std::string RandomSuffix();

// The name of the temporary file that will replace `base` in its folder:
// "." + base (cut to leave room) + "." + `random` + ".tmp", never longer
// than the longest name a folder takes.
std::string TempName(const std::string& base, const std::string& random);

// Creates, in the folder open as `folder`, the named temporary file that
// will replace `base`, exclusively and never through a link, with `mode`
// (the umask applies). A name already taken (a file or link planted there)
// is skipped for a fresh suffix, a few times at most. Returns the open
// descriptor and sets `name` (within the folder), or -1.
int CreateTempFile(int folder, const std::string& base, std::string (*suffix)(), mode_t mode, std::string& name);

// A file system on this machine that never uses unnamed temporary files, as
// where the file system cannot make them; for tests of the named path.
std::unique_ptr<FileSystem> MakeNamedTempFiles();

}  // namespace platform
