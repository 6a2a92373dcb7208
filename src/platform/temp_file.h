#pragma once

#include <string>

namespace platform {

// The random part of a temporary file's name: 9 characters of 62 kinds from
// the kernel's random source (over 53 bits), so no one can plant a file or
// link at the name beforehand. Empty when the system gives no randomness.
std::string RandomSuffix();

// Creates the temporary file that will replace `folder` + `base`:
// `folder` + "." + base + "." + suffix() + ".tmp", created exclusively and
// never through a link. A name already taken (a file or link planted there)
// is skipped for a fresh suffix, a few times at most. Returns the open
// descriptor (mode 0600) and sets `path`, or -1.
int CreateTempFile(const std::string& folder, const std::string& base, std::string (*suffix)(), std::string& path);

}  // namespace platform
