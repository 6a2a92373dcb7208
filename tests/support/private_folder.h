#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace test_support {

// A folder of the test's own under /tmp (mode 0700, as mkdtemp makes it),
// removed with everything in it when the test ends.
class PrivateFolder {
 public:
  PrivateFolder() {
    char pattern[] = "/tmp/brisvane-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace test_support
