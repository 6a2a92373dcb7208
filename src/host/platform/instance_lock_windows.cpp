#include <windows.h>

#include "host/platform/instance_lock.h"

// On Windows the first instance owns a named mutex in the session's
// namespace. The system closes it when the process ends, however it ends.

namespace platform {

std::string DefaultLockFolder() { return "Local"; }

InstanceLock::InstanceLock(std::string name, std::string folder) {
  if (folder.empty()) folder = DefaultLockFolder();
  // Object names may not contain a backslash beyond the namespace's.
  for (char& c : name) {
    if (c == '\\') c = '_';
  }
  path_ = folder + "\\" + name;
}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
  if (handle_ != nullptr) CloseHandle(handle_);
  handle_ = nullptr;
}

bool InstanceLock::EarlierInstanceRunning() {
  if (handle_ != nullptr) return false;
  const std::wstring name(path_.begin(), path_.end());
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // held by another user's process
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return true;
  }
  handle_ = mutex;
  return false;
}

}  // namespace platform
