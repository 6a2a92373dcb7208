#pragma once

// Tells whether an earlier instance of a program runs in this user's
// session. The first instance holds an exclusive flock on a file in a folder
// private to the user ($XDG_RUNTIME_DIR, else a 0700 folder of our own under
// the temporary folder). The kernel drops the lock when the holder's process
// ends, however it ends, so a crashed instance never blocks a later one, and
// a leftover lock file is harmless. On Windows the lock is a named mutex
// ("folder\\name", folder by default the session's "Local" namespace).

#include <string>

namespace platform {

class InstanceLock {
 public:
  // `name` names the lock file; `folder` overrides the folder (tests).
  explicit InstanceLock(std::string name, std::string folder = {});
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // True when another holder has the lock. On the first call that finds it
  // free, this object takes the lock and keeps it until it is destroyed.
  // A lock file that cannot be opened counts as no earlier instance.
  bool EarlierInstanceRunning();

  // Gives the lock up now (as ending the process would); a later call of
  // EarlierInstanceRunning may take it again.
  void Release();

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// The folder the lock files live in by default.
std::string DefaultLockFolder();

}  // namespace platform
