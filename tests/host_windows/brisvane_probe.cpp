// Looks at Brisvane's windows from another process through user32, as any
// Windows program could, and prints what it finds as "key=value" lines;
// or acts on them as a user would (close box, minimise, restore).
// Used by scripts/windows/test_brisvane_windows.sh under Wine.
//
//   brisvane_probe main | splash | box | error   describe that window
//   brisvane_probe close | minimize | restore    system-menu command to the main window
// Exit status 1 when the window is not there.

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string Text(HWND hwnd) {
  wchar_t buffer[512];
  const int n = GetWindowTextW(hwnd, buffer, 512);
  return Narrow(std::wstring(buffer, static_cast<std::size_t>(n > 0 ? n : 0)));
}

std::string ClassName(HWND hwnd) {
  wchar_t buffer[256];
  const int n = GetClassNameW(hwnd, buffer, 256);
  return Narrow(std::wstring(buffer, static_cast<std::size_t>(n > 0 ? n : 0)));
}

void Print(const char* key, const std::string& value) { std::printf("%s=%s\n", key, value.c_str()); }
void Print(const char* key, long value) { std::printf("%s=%ld\n", key, value); }

void Rects(HWND hwnd) {
  RECT outer{}, client{};
  GetWindowRect(hwnd, &outer);
  GetClientRect(hwnd, &client);
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  Print("left", outer.left);
  Print("top", outer.top);
  Print("width", outer.right - outer.left);
  Print("height", outer.bottom - outer.top);
  Print("client_left", origin.x);
  Print("client_top", origin.y);
  Print("client_width", client.right);
  Print("client_height", client.bottom);
}

void Styles(HWND hwnd) {
  const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
  const LONG exStyle = GetWindowLongW(hwnd, GWL_EXSTYLE);
  Print("caption", (style & WS_CAPTION) == WS_CAPTION ? 1 : 0);
  Print("sysmenu", (style & WS_SYSMENU) != 0 ? 1 : 0);
  Print("minimizebox", (style & WS_MINIMIZEBOX) != 0 ? 1 : 0);
  Print("maximizebox", (style & WS_MAXIMIZEBOX) != 0 ? 1 : 0);
  Print("sizable", (style & WS_THICKFRAME) != 0 ? 1 : 0);
  Print("dlgframe", (style & WS_CAPTION) == WS_DLGFRAME ? 1 : 0);
  Print("toolwindow", (exStyle & WS_EX_TOOLWINDOW) != 0 ? 1 : 0);
  Print("visible", IsWindowVisible(hwnd) ? 1 : 0);
  Print("minimized", IsIconic(hwnd) ? 1 : 0);
}

struct ChildList {
  HWND parent;
  int index = 0;
};

BOOL CALLBACK PrintChild(HWND child, LPARAM data) {
  auto* list = reinterpret_cast<ChildList*>(data);
  // Every descendant, placed in its own parent's client area.
  const HWND parent = GetParent(child);
  RECT rect{};
  GetWindowRect(child, &rect);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
  const LONG style = GetWindowLongW(child, GWL_STYLE);
  std::string align = "left";
  if (ClassName(child) == "Static") {
    if ((style & SS_TYPEMASK) == SS_CENTER) align = "center";
    if ((style & SS_TYPEMASK) == SS_RIGHT) align = "right";
    // An icon static without an icon shows nothing.
    if ((style & SS_TYPEMASK) == SS_ICON) align = SendMessageW(child, STM_GETICON, 0, 0) != 0 ? "icon" : "iconless";
  }
  std::printf("child%d=%s|%s|%s|%ld,%ld,%ld,%ld|%s|%s\n", list->index++,
              parent == list->parent ? "top" : ClassName(parent).c_str(), ClassName(child).c_str(), Text(child).c_str(),
              rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, align.c_str(),
              IsWindowVisible(child) ? "shown" : "hidden");
  return TRUE;
}

void Children(HWND hwnd) {
  ChildList list{hwnd};
  EnumChildWindows(hwnd, PrintChild, reinterpret_cast<LPARAM>(&list));
}

void Describe(HWND hwnd) {
  Print("text", Text(hwnd));
  Print("class", ClassName(hwnd));
  DWORD process = 0;
  GetWindowThreadProcessId(hwnd, &process);
  Print("process", static_cast<long>(process));
  Styles(hwnd);
  Rects(hwnd);
  Print("screen_width", GetSystemMetrics(SM_CXSCREEN));
  Print("screen_height", GetSystemMetrics(SM_CYSCREEN));
  // The tracker's properties, visible from any process.
  Print("prop_MsgTarget", GetPropW(hwnd, L"MsgTarget") != nullptr ? 1 : 0);
  Print("prop_OrgWndProc", GetPropW(hwnd, L"OrgWndProc") != nullptr ? 1 : 0);
  // The keyboard focus of the window's thread: class and text.
  GUITHREADINFO thread{};
  thread.cbSize = sizeof thread;
  const DWORD owner = GetWindowThreadProcessId(hwnd, nullptr);
  if (GetGUIThreadInfo(owner, &thread) && thread.hwndFocus != nullptr) {
    Print("focus", ClassName(thread.hwndFocus) + "|" + Text(thread.hwndFocus));
  } else {
    Print("focus", "");
  }
  Children(hwnd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brisvane_probe main|splash|box|error|close|minimize|restore\n");
    return 2;
  }
  const std::string what = argv[1];
  HWND hwnd = nullptr;
  if (what == "splash") {
    hwnd = FindWindowW(L"BrisvaneSplash", nullptr);
  } else if (what == "box") {
    hwnd = FindWindowW(L"#32770", L"Quorin Orvel Control");
  } else if (what == "error") {
    hwnd = FindWindowW(L"#32770", L"Brisvane");
  } else {
    // A later start has a hidden main window of its own while it loads.
    for (HWND w = FindWindowExW(nullptr, nullptr, L"BrisvaneMainForm", nullptr); w != nullptr;
         w = FindWindowExW(nullptr, w, L"BrisvaneMainForm", nullptr)) {
      if (hwnd == nullptr || IsWindowVisible(w)) hwnd = w;
      if (IsWindowVisible(w)) break;
    }
  }
  if (hwnd == nullptr) {
    std::printf("found=0\n");
    return 1;
  }
  std::printf("found=1\n");
  if (what == "close") {
    PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
  } else if (what == "minimize") {
    PostMessageW(hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  } else if (what == "restore") {
    PostMessageW(hwnd, WM_SYSCOMMAND, SC_RESTORE, 0);
  } else {
    Describe(hwnd);
  }
  return 0;
}
