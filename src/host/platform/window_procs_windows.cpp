#include <windows.h>

#include <string>

#include "host/platform/window_procs.h"

// The window layer on real windows: every call goes to user32's wide,
// pointer-sized functions, so the same code subclasses a real window on
// 32-bit and 64-bit Windows.

namespace platform {
namespace {

HWND Hwnd(WindowHandle hWnd) { return reinterpret_cast<HWND>(hWnd); }

// Property names are plain ASCII.
std::wstring Wide(const char* name) { return std::wstring(name, name + std::char_traits<char>::length(name)); }

constexpr wchar_t kEntryClass[] = L"BrisvaneWindowEntry";

ATOM EntryClass() {
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kEntryClass;
    return RegisterClassExW(&wc);
  }();
  return atom;
}

BOOL CALLBACK CountProp(HWND, LPWSTR, HANDLE, ULONG_PTR count) {
  ++*reinterpret_cast<int*>(count);
  return TRUE;
}

}  // namespace

LongPtr ProcAddress(WndProc proc) { return reinterpret_cast<LongPtr>(proc); }

WindowHandle CreateWindowEntry(WndProc original) {
  // A message-only window: real to user32, never shown.
  if (EntryClass() == 0) return 0;
  HWND hwnd =
      CreateWindowExW(0, kEntryClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) return 0;
  SetWindowLongPtrW(hwnd, GWLP_WNDPROC, ProcAddress(original));
  return reinterpret_cast<WindowHandle>(hwnd);
}

void DestroyWindowEntry(WindowHandle hWnd) {
  if (IsWindow(Hwnd(hWnd))) DestroyWindow(Hwnd(hWnd));
}

LongPtr SetWindowLongA(WindowHandle hWnd, int index, LongPtr value) {
  if (index != kGwlWndProc || !IsWindow(Hwnd(hWnd))) return 0;
  return SetWindowLongPtrW(Hwnd(hWnd), GWLP_WNDPROC, value);
}

LongPtr GetWindowLongA(WindowHandle hWnd, int index) {
  if (index != kGwlWndProc || !IsWindow(Hwnd(hWnd))) return 0;
  return GetWindowLongPtrW(Hwnd(hWnd), GWLP_WNDPROC);
}

LongPtr CallWindowProcA(LongPtr proc, WindowHandle hWnd, std::uint32_t uMsg, std::uintptr_t wParam, LongPtr lParam) {
  if (proc == 0) return 0;
  return CallWindowProcW(reinterpret_cast<WNDPROC>(proc), Hwnd(hWnd), uMsg, wParam, lParam);
}

LongPtr SendMessageA(WindowHandle hWnd, std::uint32_t uMsg, std::uintptr_t wParam, LongPtr lParam) {
  return SendMessageW(Hwnd(hWnd), uMsg, wParam, lParam);
}

bool SetPropA(WindowHandle hWnd, const char* name, LongPtr value) {
  if (name == nullptr) return false;
  return SetPropW(Hwnd(hWnd), Wide(name).c_str(), reinterpret_cast<HANDLE>(value)) != FALSE;
}

LongPtr GetPropA(WindowHandle hWnd, const char* name) {
  if (name == nullptr) return 0;
  return reinterpret_cast<LongPtr>(GetPropW(Hwnd(hWnd), Wide(name).c_str()));
}

LongPtr RemovePropA(WindowHandle hWnd, const char* name) {
  if (name == nullptr) return 0;
  return reinterpret_cast<LongPtr>(RemovePropW(Hwnd(hWnd), Wide(name).c_str()));
}

int PropCount(WindowHandle hWnd) {
  int count = 0;
  if (IsWindow(Hwnd(hWnd))) EnumPropsExW(Hwnd(hWnd), CountProp, reinterpret_cast<LPARAM>(&count));
  return count;
}

}  // namespace platform
