// Runs the whole Brisvane program in this process and watches its main
// window's messages before they reach it (a thread hook): whether the
// tracker's procedure and properties are in place once the window shows and
// when the close arrives, and whether the window has its own procedure back
// and no property left when it is destroyed. Something else closes the
// window (scripts/windows/test_brisvane_windows.sh, with brisvane_probe close).
// Prints "key=value" lines; exit status 0 when every check holds.

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <string>

#include "host/core/m_msg.h"
#include "host/platform/message_filter.h"
#include "host/platform/window_procs.h"
#include "host/win32/brisvane_app_windows.h"

namespace {

HHOOK gHook = nullptr;
int gHookedAtShow = -1;
int gHookedAtClose = -1;
int gRestoredAtDestroy = -1;
int gPropsAtDestroy = -1;
int gOtherProps = -1;
long gFilterTimeout = -1;
int gFilterHeld = -1;

std::string gSplashFonts;

bool HasClass(HWND hwnd, const wchar_t* cls) {
  wchar_t name[64];
  return GetClassNameW(hwnd, name, 64) > 0 && lstrcmpW(name, cls) == 0;
}
bool IsMainForm(HWND hwnd) { return HasClass(hwnd, L"BrisvaneMainForm"); }

// The fonts of the splash's labels: face, height in pixels, weight.
BOOL CALLBACK NoteFont(HWND child, LPARAM) {
  if (!HasClass(child, L"Static")) return TRUE;
  LOGFONTW info{};
  auto font = reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0));
  if (font == nullptr || GetObjectW(font, sizeof info, &info) != sizeof info) return TRUE;
  char face[LF_FACESIZE];
  WideCharToMultiByte(CP_UTF8, 0, info.lfFaceName, -1, face, LF_FACESIZE, nullptr, nullptr);
  if (!gSplashFonts.empty()) gSplashFonts += ";";
  gSplashFonts +=
      std::string(face) + " " + std::to_string(info.lfHeight) + (info.lfWeight >= FW_BOLD ? " bold" : " normal");
  return TRUE;
}

bool Hooked(HWND hwnd) {
  const auto handle = reinterpret_cast<platform::WindowHandle>(hwnd);
  return platform::GetWindowLongA(handle, platform::kGwlWndProc) == platform::ProcAddress(&host::MsgWndProc) &&
         platform::GetPropA(handle, host::kMsgTargetProp) != 0 &&
         platform::GetPropA(handle, host::kOrgWndProcProp) != 0;
}

LRESULT CALLBACK Watch(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION) {
    const auto* message = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (message->message == WM_DESTROY && HasClass(message->hwnd, L"BrisvaneSplash")) {
      EnumChildWindows(message->hwnd, NoteFont, 0);
    }
    if (IsMainForm(message->hwnd)) {
      if (message->message == WM_SHOWWINDOW && message->wParam != 0 && gHookedAtShow < 0) {
        gHookedAtShow = Hooked(message->hwnd) ? 1 : 0;
        // COM holds the program's message filter: take it off and put it back.
        IMessageFilter* held = nullptr;
        if (platform::MessageFilterRegistered() && SUCCEEDED(CoRegisterMessageFilter(nullptr, &held))) {
          gFilterHeld = held != nullptr ? 1 : 0;
          IMessageFilter* none = nullptr;
          CoRegisterMessageFilter(held, &none);
          if (held != nullptr) held->Release();
        }
        gFilterTimeout = static_cast<long>(platform::MessageFilterTimeout());
      } else if (message->message == WM_CLOSE) {
        gHookedAtClose = Hooked(message->hwnd) ? 1 : 0;
      } else if (message->message == WM_DESTROY) {
        const auto handle = reinterpret_cast<platform::WindowHandle>(message->hwnd);
        const platform::LongPtr proc = platform::GetWindowLongA(handle, platform::kGwlWndProc);
        // The window's own procedure is its class's.
        gRestoredAtDestroy =
            proc != 0 && proc == static_cast<platform::LongPtr>(GetClassLongPtrW(message->hwnd, GCLP_WNDPROC)) ? 1 : 0;
        // Wine keeps properties of its own on windows; only the tracker's count.
        gPropsAtDestroy = (platform::GetPropA(handle, host::kMsgTargetProp) != 0 ? 1 : 0) +
                          (platform::GetPropA(handle, host::kOrgWndProcProp) != 0 ? 1 : 0);
        gOtherProps = platform::PropCount(handle) - gPropsAtDestroy;
      }
    }
  }
  return CallNextHookEx(gHook, code, wParam, lParam);
}

}  // namespace

int main() {
  gHook = SetWindowsHookExW(WH_CALLWNDPROC, Watch, nullptr, GetCurrentThreadId());
  if (gHook == nullptr) {
    std::printf("hook=0\n");
    return 1;
  }
  const int status = host::RunBrisvane("", host::BrisvaneOptions{});
  UnhookWindowsHookEx(gHook);
  std::printf("splash_fonts=%s\nmessage_filter_held=%d\nmessage_filter_timeout=%ld\n", gSplashFonts.c_str(),
              gFilterHeld, gFilterTimeout);
  std::printf(
      "status=%d\nhooked_at_show=%d\nhooked_at_close=%d\nrestored_at_destroy=%d\nprops_at_destroy=%d\n"
      "other_props_at_destroy=%d\n",
      status, gHookedAtShow, gHookedAtClose, gRestoredAtDestroy, gPropsAtDestroy, gOtherProps);
  const bool ok =
      status == 0 && gHookedAtShow == 1 && gHookedAtClose == 1 && gRestoredAtDestroy == 1 && gPropsAtDestroy == 0;
  return ok ? 0 : 1;
}
