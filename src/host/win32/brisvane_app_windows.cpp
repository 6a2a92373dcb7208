#include "host/win32/brisvane_app_windows.h"

#include <windows.h>
#include <objbase.h>
#include <ole2.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "host/core/main_form.h"
#include "host/core/twips.h"
#include "host/platform/instance_lock.h"
#include "host/platform/message_filter.h"
#include "host/win32/control_site_windows.h"

#ifndef BRISVANE_VERSION_MAJOR
#error "BRISVANE_VERSION_MAJOR, _MINOR and _PATCH come from the project version"
#endif

namespace host {
namespace {

constexpr wchar_t kMainControlProgId[] = L"OrvelLauncher.MainControl";
constexpr wchar_t kSplashClass[] = L"BrisvaneSplash";
constexpr wchar_t kMainFormClass[] = L"BrisvaneMainForm";
// Posted by the splash to itself when it first becomes active.
constexpr UINT kShowMainForm = WM_APP + 1;

// Client area 6330 x 1095 twips; the control 6375 x 1095 at (0, 0), its
// stored extent in HIMETRIC.
constexpr DWORD kMainFormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr DWORD kSplashStyle = WS_POPUP | WS_DLGFRAME;
constexpr DWORD kSplashExStyle = WS_EX_TOOLWINDOW;

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The outer size of a window whose client area is `width` x `height` pixels.
SIZE OuterSize(int width, int height, DWORD style, DWORD exStyle) {
  RECT rect{0, 0, width, height};
  AdjustWindowRectEx(&rect, style, FALSE, exStyle);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

void WriteError(const std::string& line) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// --- frmSplash ---------------------------------------------------------

class SplashWindow {
 public:
  SplashWindow(const std::string& versionText, std::function<void()> onActive) : onActive_(std::move(onActive)) {
    const SIZE outer = OuterSize(TwipsToPixels(5265), TwipsToPixels(1965), kSplashStyle, kSplashExStyle);
    const int left = (GetSystemMetrics(SM_CXSCREEN) - outer.cx) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - outer.cy) / 2;
    hwnd_ = CreateWindowExW(kSplashExStyle, kSplashClass, L"", kSplashStyle, left, top, outer.cx, outer.cy, nullptr,
                            nullptr, GetModuleHandleW(nullptr), this);
    if (hwnd_ == nullptr) return;
    bigFont_ = MakeFont(18.0f);
    smallFont_ = MakeFont(9.75f);
    const float frameLeft = 120.0f;
    const float frameTop = 0.0f;
    Child(L"BUTTON", L"", BS_GROUPBOX, frameLeft, frameTop, 5025, 1875, nullptr);
    // Label positions are relative to the frame that holds them.
    Child(L"STATIC", L"Orvel Control", SS_CENTER, frameLeft + 120, frameTop + 600, 4800, 555, bigFont_);
    Child(L"STATIC", Wide(versionText).c_str(), SS_RIGHT, frameLeft + 120, frameTop + 1080, 4695, 255, smallFont_);
    Child(L"STATIC", L"Quorin Corporation", SS_RIGHT, frameLeft + 120, frameTop + 1560, 4695, 255, smallFont_);
  }
  SplashWindow(const SplashWindow&) = delete;
  SplashWindow& operator=(const SplashWindow&) = delete;
  ~SplashWindow() {
    Destroy();
    if (bigFont_ != nullptr) DeleteObject(bigFont_);
    if (smallFont_ != nullptr) DeleteObject(smallFont_);
  }

  HWND Handle() const { return hwnd_; }
  void Show() {
    ShowWindow(hwnd_, SW_SHOW);
    // Without a window manager nothing else would make it the active window.
    SetForegroundWindow(hwnd_);
    UpdateWindow(hwnd_);
  }
  void Destroy() {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }

  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<SplashWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
      self = static_cast<SplashWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (self != nullptr) {
      if (msg == WM_ACTIVATE && LOWORD(wParam) != WA_INACTIVE && !self->activated_) {
        // Shown once the activation itself is done, as a form's Activate runs.
        self->activated_ = true;
        PostMessageW(hwnd, kShowMainForm, 0, 0);
      } else if (msg == kShowMainForm) {
        if (self->onActive_) self->onActive_();
        return 0;
      } else if (msg == WM_NCDESTROY) {
        self->hwnd_ = nullptr;
      }
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

 private:
  static HFONT MakeFont(float points) {
    HDC screen = GetDC(nullptr);
    const int height = -MulDiv(static_cast<int>(points * 100.0f), GetDeviceCaps(screen, LOGPIXELSY), 7200);
    ReleaseDC(nullptr, screen);
    return CreateFontW(height, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Arial");
  }

  void Child(const wchar_t* cls, const wchar_t* text, DWORD style, float left, float top, float width, float height,
             HFONT font) {
    HWND child = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, TwipsToPixels(left), TwipsToPixels(top),
                                 TwipsToPixels(width), TwipsToPixels(height), hwnd_, nullptr, GetModuleHandleW(nullptr),
                                 nullptr);
    if (child != nullptr && font != nullptr) SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  }

  HWND hwnd_ = nullptr;
  HFONT bigFont_ = nullptr;
  HFONT smallFont_ = nullptr;
  std::function<void()> onActive_;
  bool activated_ = false;
};

// --- the platform --------------------------------------------------------

class WinHostPlatform : public HostPlatform {
 public:
  explicit WinHostPlatform(const BrisvaneOptions& options) : lock_(options.lockName, options.lockFolder) {}

  bool EarlierInstanceRunning() override { return lock_.EarlierInstanceRunning(); }

  // Owned by the program's active window (the splash while the main window
  // loads), so the box stays above it.
  void ShowMessageBox(const std::string& text, const std::string& caption) override {
    MessageBoxW(GetActiveWindow(), Wide(text).c_str(), Wide(caption).c_str(), MB_OK);
  }

  void EndProgram() override {
    ended_ = true;
    UnloadSplash();
    PostQuitMessage(0);
  }

  // The platform's report of an untrapped error: a line on the error
  // output for whoever started the program, and the box a user sees.
  void RaiseError(const std::string& what) override {
    WriteError("Brisvane: " + what + "\n");
    ended_ = true;
    status_ = 1;
    UnloadSplash();
    if (mainForm_ != nullptr) ShowWindow(mainForm_, SW_HIDE);
    MessageBoxW(GetActiveWindow(), Wide(what).c_str(), L"Brisvane", MB_OK | MB_ICONSTOP);
    PostQuitMessage(1);
  }

  void SetMessageFilterTimeout(std::uint32_t milliseconds) override { platform::SetMessageFilterTimeout(milliseconds); }

  float ScreenWidth() override { return PixelsToTwips(GetSystemMetrics(SM_CXSCREEN)); }
  float ScreenHeight() override { return PixelsToTwips(GetSystemMetrics(SM_CYSCREEN)); }

  void UnloadSplash() override {
    if (splash_ != nullptr) splash_->Destroy();
  }

  void SetSplash(SplashWindow* splash) { splash_ = splash; }
  void SetMainForm(HWND hwnd) { mainForm_ = hwnd; }
  bool Ended() const { return ended_; }
  int Status() const { return status_; }

 private:
  platform::InstanceLock lock_;
  SplashWindow* splash_ = nullptr;
  HWND mainForm_ = nullptr;
  bool ended_ = false;
  int status_ = 0;
};

// --- MainForm ------------------------------------------------------------

class MainFormWin : public FormWindow {
 public:
  MainFormWin(WinHostPlatform& platform, std::string commandText, std::string& error) {
    const SIZE outer = OuterSize(TwipsToPixels(6330), TwipsToPixels(1095), kMainFormStyle, 0);
    hwnd_ = CreateWindowExW(0, kMainFormClass, Wide(kMainFormCaption).c_str(), kMainFormStyle, 0, 0, outer.cx, outer.cy,
                            nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (hwnd_ == nullptr) {
      error = "the main window cannot be created";
      return;
    }
    platform.SetMainForm(hwnd_);
    const RECT rect{0, 0, TwipsToPixels(6375), TwipsToPixels(1095)};
    mainControl1_ = CreateOleControl(kMainControlProgId, hwnd_, rect, SIZEL{11245, 1931}, error, L"MainControl1");
    if (mainControl1_ == nullptr) return;
    form_ = std::make_unique<MainForm>(*this, *mainControl1_, platform, std::move(commandText));
    mainControl1_->Advise(form_.get());
  }
  MainFormWin(const MainFormWin&) = delete;
  MainFormWin& operator=(const MainFormWin&) = delete;
  ~MainFormWin() override {
    if (mainControl1_ != nullptr) mainControl1_->Advise(nullptr);
    // Only when the program stopped on an error: the hook must not outlive
    // the tracker it points at.
    if (form_ != nullptr && form_->cActive != nullptr && IsWindow(hwnd_)) form_->cActive->ActiveCheckEnd();
    form_.reset();
    mainControl1_.reset();
    if (hwnd_ != nullptr && IsWindow(hwnd_)) DestroyWindow(hwnd_);
  }

  bool HasControl() const { return mainControl1_ != nullptr; }
  // The control's keystrokes, before the message loop translates them.
  bool TranslateKey(MSG& msg) { return loaded_ && mainControl1_ != nullptr && mainControl1_->TranslateKey(msg); }

  void LoadAndShow() {
    if (form_ == nullptr || !form_->Form_Load()) return;
    loaded_ = true;
    // Showing the main window activates it, as the splash's showing does.
    ShowWindow(hwnd_, SW_SHOW);
    SetForegroundWindow(hwnd_);
    UpdateWindow(hwnd_);
  }

  // FormWindow: sizes are outer sizes, frame included.
  platform::WindowHandle Handle() override { return reinterpret_cast<platform::WindowHandle>(hwnd_); }
  float Width() override {
    RECT rect{};
    GetWindowRect(hwnd_, &rect);
    return PixelsToTwips(rect.right - rect.left);
  }
  float Height() override {
    RECT rect{};
    GetWindowRect(hwnd_, &rect);
    return PixelsToTwips(rect.bottom - rect.top);
  }
  void Move(float left, float top) override {
    SetWindowPos(hwnd_, nullptr, TwipsToPixels(left), TwipsToPixels(top), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void SetHeight(float height) override {
    RECT rect{};
    GetWindowRect(hwnd_, &rect);
    SetWindowPos(hwnd_, nullptr, 0, 0, rect.right - rect.left, std::max(1, TwipsToPixels(height)),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  bool Minimized() override { return IsIconic(hwnd_) != FALSE; }
  bool Active() override { return GetForegroundWindow() == hwnd_; }

  // The window's own procedure, the end of every chain: the tracker's
  // hook sits in front of it once the load has run.
  static LRESULT CALLBACK OwnWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<MainFormWin*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
      self = static_cast<MainFormWin*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      self->hwnd_ = hwnd;
    }
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
    return self->Handle(msg, wParam, lParam);
  }

 private:
  static bool Ours(HWND other) {
    DWORD process = 0;
    return other != nullptr && GetWindowThreadProcessId(other, &process) != 0 && process == GetCurrentProcessId();
  }

  LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    LRESULT reflected = 0;
    if (mainControl1_ != nullptr && mainControl1_->Reflect(msg, wParam, lParam, reflected)) return reflected;
    switch (msg) {
      case WM_ACTIVATEAPP:
        // The next activation comes from another program, not from one of ours.
        enteringApp_ = wParam != 0;
        break;
      case WM_ACTIVATE:
        if (loaded_ && form_ != nullptr) {
          // The form's own events: only when the active window changes
          // between the program's own windows.
          if (LOWORD(wParam) != WA_INACTIVE) {
            if (!enteringApp_) form_->Form_Activate();
            enteringApp_ = false;
          } else {
            const HWND next = reinterpret_cast<HWND>(lParam);
            if (next != hwnd_ && Ours(next)) form_->Form_Deactivate();
          }
        }
        break;
      case WM_SETFOCUS:
        if (mainControl1_ != nullptr && mainControl1_->Window() != nullptr) {
          mainControl1_->Focus();
          return 0;
        }
        break;
      case WM_SIZE:
        if (loaded_ && form_ != nullptr) form_->Form_Resize();
        break;
      case WM_CLOSE:
        // Whatever asked for the close; it is never refused.
        if (form_ != nullptr) form_->Form_Unload();
        DestroyWindow(hwnd_);
        return 0;
      case WM_QUERYENDSESSION: return TRUE;
      case WM_ENDSESSION:
        if (wParam != 0 && form_ != nullptr) form_->Form_Unload();
        return 0;
      case WM_DESTROY:
        if (loaded_) PostQuitMessage(0);
        break;
      case WM_NCDESTROY: {
        const LRESULT result = DefWindowProcW(hwnd_, msg, wParam, lParam);
        hwnd_ = nullptr;
        return result;
      }
      default: break;
    }
    return DefWindowProcW(hwnd_, msg, wParam, lParam);
  }

  HWND hwnd_ = nullptr;
  std::unique_ptr<OleControl> mainControl1_;
  std::unique_ptr<MainForm> form_;
  bool loaded_ = false;
  bool enteringApp_ = false;
};

bool RegisterClasses() {
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW splash{};
  splash.cbSize = sizeof splash;
  splash.lpfnWndProc = SplashWindow::Proc;
  splash.hInstance = module;
  splash.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  splash.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  splash.lpszClassName = kSplashClass;
  WNDCLASSEXW main = splash;
  main.lpfnWndProc = MainFormWin::OwnWndProc;
  main.lpszClassName = kMainFormClass;
  main.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  return RegisterClassExW(&splash) != 0 && RegisterClassExW(&main) != 0;
}

}  // namespace

std::string CommandText(const std::wstring& commandLine) {
  std::size_t i = 0;
  if (i < commandLine.size() && commandLine[i] == L'"') {
    const std::size_t close = commandLine.find(L'"', 1);
    i = close == std::wstring::npos ? commandLine.size() : close + 1;
  }
  while (i < commandLine.size() && commandLine[i] != L' ' && commandLine[i] != L'\t') ++i;
  while (i < commandLine.size() && (commandLine[i] == L' ' || commandLine[i] == L'\t')) ++i;
  const std::wstring rest = commandLine.substr(i);
  if (rest.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, rest.data(), static_cast<int>(rest.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, rest.data(), static_cast<int>(rest.size()), out.data(), n, nullptr, nullptr);
  return out;
}

int RunBrisvane(const std::string& commandText, const BrisvaneOptions& options) {
  // Controls are apartment-threaded and activate in place: OLE on this thread.
  if (FAILED(OleInitialize(nullptr))) {
    WriteError("Brisvane: OLE cannot be initialised\n");
    return 1;
  }
  int status = 0;
  {
    WinHostPlatform platform(options);
    if (!RegisterClasses()) {
      WriteError("Brisvane: the window classes cannot be registered\n");
      OleUninitialize();
      return 1;
    }
    std::unique_ptr<MainFormWin> mainForm;
    auto showMainForm = [&] {
      std::string error;
      mainForm = std::make_unique<MainFormWin>(platform, commandText, error);
      if (!mainForm->HasControl()) {
        platform.RaiseError(error);
        return;
      }
      mainForm->LoadAndShow();
    };
    SplashWindow splash(VersionText(BRISVANE_VERSION_MAJOR, BRISVANE_VERSION_MINOR, BRISVANE_VERSION_PATCH),
                        showMainForm);
    platform.SetSplash(&splash);
    splash.Show();

    MSG msg{};
    BOOL got = 0;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
      if (mainForm != nullptr && mainForm->TranslateKey(msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    status = got == 0 ? static_cast<int>(msg.wParam) : 1;
    mainForm.reset();
    splash.Destroy();
    if (platform.Ended()) status = platform.Status();
  }
  OleUninitialize();
  return status;
}

}  // namespace host
