// The container and the stand-in control together, on real windows: the
// control refuses a site that does not say it runs in user mode, runs under
// Brisvane's container and reads its ambient properties there, reports its
// events to the container's separate sink, and the host's error texts for a
// control that cannot be activated. Needs OrvelLauncher.MainControl
// registered (scripts/windows/test_brisvane_windows.sh runs this after regsvr32).

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <ole2.h>
#include <olectl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/core/dispatch.h"
#include "host/win32/control_site_windows.h"

namespace {

constexpr wchar_t kProgId[] = L"OrvelLauncher.MainControl";

class Ole : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr))); }
  void TearDown() override { OleUninitialize(); }
};
const auto* const kOle = ::testing::AddGlobalTestEnvironment(new Ole);

// A top-level window of the dialog colour to host the control in.
class HostWindow {
 public:
  HostWindow() {
    static const ATOM atom = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
      wc.lpszClassName = L"ContainerTestHost";
      return RegisterClassExW(&wc);
    }();
    if (atom != 0) {
      hwnd = CreateWindowExW(0, L"ContainerTestHost", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 500, 200, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    }
  }
  ~HostWindow() {
    if (hwnd != nullptr) DestroyWindow(hwnd);
  }
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;
  HWND hwnd = nullptr;
};

// The control's log in a file of its own for one test; the lines it wrote.
class ControlLog {
 public:
  ControlLog() {
    wchar_t folder[MAX_PATH];
    wchar_t file[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"orv", 0, file);
    path_ = file;
    SetEnvironmentVariableW(L"ORVEL_LAUNCHER_LOG", path_.c_str());
  }
  ~ControlLog() {
    SetEnvironmentVariableW(L"ORVEL_LAUNCHER_LOG", nullptr);
    DeleteFileW(path_.c_str());
  }
  ControlLog(const ControlLog&) = delete;
  ControlLog& operator=(const ControlLog&) = delete;
  std::vector<std::string> Lines() const {
    std::ifstream in(path_.c_str());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The value of the first "key=value" line, if any.
  std::optional<std::string> Value(const std::string& key) const {
    for (const std::string& line : Lines()) {
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return std::nullopt;
  }

 private:
  std::wstring path_;
};

class Refusal {
 public:
  explicit Refusal(const wchar_t* what) { SetEnvironmentVariableW(L"ORVEL_LAUNCHER_REFUSE", what); }
  ~Refusal() { SetEnvironmentVariableW(L"ORVEL_LAUNCHER_REFUSE", nullptr); }
  Refusal(const Refusal&) = delete;
  Refusal& operator=(const Refusal&) = delete;
};

// A bare site: client and in-place site, and ambient properties only when
// it is given a UserMode answer.
class BareSite : public IOleClientSite, public IOleInPlaceSite, public IDispatch {
 public:
  explicit BareSite(HWND parent, std::optional<bool> userMode) : parent_(parent), userMode_(userMode) {}
  virtual ~BareSite() = default;
  BareSite(const BareSite&) = delete;
  BareSite& operator=(const BareSite&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOleClientSite)) {
      *out = static_cast<IOleClientSite*>(this);
    } else if (IsEqualIID(iid, IID_IOleInPlaceSite) || IsEqualIID(iid, IID_IOleWindow)) {
      *out = static_cast<IOleInPlaceSite*>(this);
    } else if (IsEqualIID(iid, IID_IDispatch) && userMode_.has_value()) {
      *out = static_cast<IDispatch*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // Lives on the test's stack.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer**) override { return E_NOINTERFACE; }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* window) override {
    *window = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override {
    activated = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, LPRECT position,
                                             LPRECT clip, LPOLEINPLACEFRAMEINFO) override {
    *frame = nullptr;
    *document = nullptr;
    *position = RECT{0, 0, 425, 73};
    *clip = *position;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (id != DISPID_AMBIENT_USERMODE || result == nullptr) return DISP_E_MEMBERNOTFOUND;
    result->vt = VT_BOOL;
    result->boolVal = *userMode_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  bool activated = false;

 private:
  HWND parent_;
  std::optional<bool> userMode_;
};

// Runs the stand-in in a bare site; the result of DoVerb, whether it was
// activated and whether it made its window.
struct BareRun {
  HRESULT verb = E_FAIL;
  bool activated = false;
  bool window = false;
};
BareRun RunInBareSite(std::optional<bool> userMode) {
  HostWindow host;
  BareSite site(host.hwnd, userMode);
  BareRun run;
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(kProgId, &clsid))) return run;
  IOleObject* object = nullptr;
  if (FAILED(
          CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject, reinterpret_cast<void**>(&object)))) {
    return run;
  }
  object->SetClientSite(&site);
  RECT rect{0, 0, 425, 73};
  run.verb = object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, host.hwnd, &rect);
  run.activated = site.activated;
  run.window = FindWindowExW(host.hwnd, nullptr, L"OrvelLauncherMainControl", nullptr) != nullptr;
  object->Close(OLECLOSE_NOSAVE);
  object->SetClientSite(nullptr);
  object->Release();
  return run;
}

TEST(StandInControl, RefusesToRunUnlessTheSiteSaysUserMode) {
  struct Case {
    const char* what;
    std::optional<bool> userMode;
    bool runs;
    const char* logged;
  };
  for (const Case& c : {Case{"no ambient properties", std::nullopt, false, "unanswered"},
                        Case{"design mode", false, false, "False"}, Case{"user mode", true, true, "True"}}) {
    SCOPED_TRACE(c.what);
    ControlLog log;
    const BareRun run = RunInBareSite(c.userMode);
    EXPECT_EQ(log.Value("ambient:UserMode"), c.logged);
    EXPECT_EQ(run.activated, c.runs);
    EXPECT_EQ(run.window, c.runs);
    EXPECT_EQ(run.verb, c.runs ? S_OK : OLEOBJ_S_CANNOT_DOVERB_NOW);
  }
}

class CountingSink : public host::EventSink {
 public:
  void FireEvent(int index) override { fired.push_back(index); }
  std::vector<int> fired;
};

TEST(Container, TheControlRunsAndReadsTheWindowsAmbientProperties) {
  ControlLog log;
  HostWindow host;
  std::string error;
  auto control =
      host::CreateOleControl(kProgId, host.hwnd, RECT{0, 0, 425, 73}, SIZEL{11245, 1931}, error, L"MainControl1");
  ASSERT_NE(control, nullptr) << error;
  ASSERT_NE(control->Window(), nullptr);
  EXPECT_EQ(log.Value("ambient:UserMode"), "True");
  EXPECT_EQ(log.Value("ambient:DisplayName"), "MainControl1");
  EXPECT_EQ(log.Value("ambient:LocaleID"), std::to_string(GetUserDefaultLCID()));
  EXPECT_EQ(log.Value("ambient:MessageReflect"), "True");
  // The window's class brush is the dialog colour: the system colour itself.
  EXPECT_EQ(log.Value("ambient:BackColor"), "0x8000000f");
  EXPECT_EQ(log.Value("ambient:ForeColor"), "0x80000012");
  // The window has no font of its own: the dialog font, at its size.
  LOGFONTW gui{};
  GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof gui, &gui);
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  char size[32];
  std::snprintf(size, sizeof size, " %.2f pt", (gui.lfHeight < 0 ? -gui.lfHeight : gui.lfHeight) * 72.0 / dpi);
  const std::optional<std::string> font = log.Value("ambient:Font");
  ASSERT_TRUE(font.has_value());
  EXPECT_GT(font->find(size), 0u) << *font;
  EXPECT_EQ(font->size(), font->find(size) + std::string(size).size()) << *font;
}

TEST(Container, EventsReachTheSinkByPositionAndAmbientIdsAreNotEvents) {
  HostWindow host;
  std::string error;
  auto control =
      host::CreateOleControl(kProgId, host.hwnd, RECT{0, 0, 425, 73}, SIZEL{11245, 1931}, error, L"MainControl1");
  ASSERT_NE(control, nullptr) << error;
  CountingSink sink;
  control->Advise(&sink);
  HWND more = FindWindowExW(control->Window(), nullptr, L"Button", L"&More");
  ASSERT_NE(more, nullptr);
  SendMessageW(more, BM_CLICK, 0, 0);
  EXPECT_EQ(sink.fired, std::vector<int>{9});
  control->Advise(nullptr);
  SendMessageW(FindWindowExW(control->Window(), nullptr, L"Button", L"&Less"), BM_CLICK, 0, 0);
  EXPECT_EQ(sink.fired, std::vector<int>{9});
}

TEST(Container, ReportsAControlThatCannotBeActivated) {
  HostWindow host;
  Refusal refuse(L"activate");
  std::string error;
  auto control =
      host::CreateOleControl(kProgId, host.hwnd, RECT{0, 0, 425, 73}, SIZEL{11245, 1931}, error, L"MainControl1");
  EXPECT_EQ(control, nullptr);
  EXPECT_EQ(error, "cannot create OrvelLauncher.MainControl: it cannot be activated in place (0x80004005)");
}

TEST(Container, AWriteTheControlRefusesFails) {
  HostWindow host;
  Refusal refuse(L"ModalDialogFlag");
  std::string error;
  auto control =
      host::CreateOleControl(kProgId, host.hwnd, RECT{0, 0, 425, 73}, SIZEL{11245, 1931}, error, L"MainControl1");
  ASSERT_NE(control, nullptr) << error;
  EXPECT_FALSE(control->PutProperty(0x40030005, host::Variant(std::int16_t{1})));
  EXPECT_TRUE(control->PutProperty(0x40030006, host::Variant(std::int16_t{1})));
}

}  // namespace
