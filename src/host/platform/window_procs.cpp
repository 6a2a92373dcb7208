#include "host/platform/window_procs.h"

#include <map>
#include <string>

namespace platform {
namespace {

struct WindowEntry {
  LongPtr proc = 0;
  std::map<std::string, LongPtr> props;
};

// Function-local so that windows created by static objects find it.
std::map<WindowHandle, WindowEntry>& Table() {
  static std::map<WindowHandle, WindowEntry> table;
  return table;
}

WindowEntry* Find(WindowHandle hWnd) {
  auto it = Table().find(hWnd);
  return it == Table().end() ? nullptr : &it->second;
}

}  // namespace

LongPtr ProcAddress(WndProc proc) { return reinterpret_cast<LongPtr>(proc); }

WindowHandle CreateWindowEntry(WndProc original) {
  // Handles are never reused within a process, so a stale handle finds nothing.
  static WindowHandle next = 0x10000;
  next += 4;
  Table()[next].proc = ProcAddress(original);
  return next;
}

void DestroyWindowEntry(WindowHandle hWnd) { Table().erase(hWnd); }

LongPtr SetWindowLongA(WindowHandle hWnd, int index, LongPtr value) {
  WindowEntry* entry = Find(hWnd);
  if (entry == nullptr || index != kGwlWndProc) return 0;
  const LongPtr previous = entry->proc;
  entry->proc = value;
  return previous;
}

LongPtr GetWindowLongA(WindowHandle hWnd, int index) {
  const WindowEntry* entry = Find(hWnd);
  return entry == nullptr || index != kGwlWndProc ? 0 : entry->proc;
}

LongPtr CallWindowProcA(LongPtr proc, WindowHandle hWnd, std::uint32_t uMsg, std::uintptr_t wParam, LongPtr lParam) {
  if (proc == 0) return 0;
  return reinterpret_cast<WndProc>(proc)(hWnd, uMsg, wParam, lParam);
}

LongPtr SendMessageA(WindowHandle hWnd, std::uint32_t uMsg, std::uintptr_t wParam, LongPtr lParam) {
  // Copy the procedure out first: the procedure may change the table.
  const LongPtr proc = GetWindowLongA(hWnd, kGwlWndProc);
  return CallWindowProcA(proc, hWnd, uMsg, wParam, lParam);
}

bool SetPropA(WindowHandle hWnd, const char* name, LongPtr value) {
  WindowEntry* entry = Find(hWnd);
  if (entry == nullptr || name == nullptr) return false;
  entry->props[name] = value;
  return true;
}

LongPtr GetPropA(WindowHandle hWnd, const char* name) {
  const WindowEntry* entry = Find(hWnd);
  if (entry == nullptr || name == nullptr) return 0;
  auto it = entry->props.find(name);
  return it == entry->props.end() ? 0 : it->second;
}

LongPtr RemovePropA(WindowHandle hWnd, const char* name) {
  WindowEntry* entry = Find(hWnd);
  if (entry == nullptr || name == nullptr) return 0;
  auto it = entry->props.find(name);
  if (it == entry->props.end()) return 0;
  const LongPtr value = it->second;
  entry->props.erase(it);
  return value;
}

int PropCount(WindowHandle hWnd) {
  const WindowEntry* entry = Find(hWnd);
  return entry == nullptr ? 0 : static_cast<int>(entry->props.size());
}

}  // namespace platform
