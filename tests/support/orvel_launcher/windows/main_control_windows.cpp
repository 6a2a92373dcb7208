// Stand-in for the microscope's control panel on Windows: an in-process COM
// server with a type library, registered for the current user, created by
// its programmatic name and activated in place in the host's window.
//
// Shows whether the host window is active and the two modal flags; a
// "More" button grows the panel and asks the host, through HeightChanged,
// for a window of the new height ("Less" asks for the old one again).
//
// With ORVEL_LAUNCHER_LOG naming a file, every property write the host makes
// is appended to it as one line, "Name=Value", as the Linux stand-in does,
// and every ambient property it reads from its site as "ambient:Name=Value".
//
// Like a real control it asks its site for the ambient UserMode as soon as
// it has one, and refuses to be activated in design mode (UserMode False or
// not answered). It takes keystrokes from its container: Tab between its
// two controls, mnemonics Alt+M (More), Alt+L (Less) and Alt+H (Hold stage).
// ORVEL_LAUNCHER_REFUSE makes it refuse, for the host's error paths:
// "activate" its in-place activation, or the name of a property its writes.

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <ole2.h>
#include <olectl.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// Must match orvel_launcher.idl.
constexpr GUID kLibId = {0xBA5FB4EA, 0x505E, 0x41B1, {0x95, 0x6A, 0xD4, 0x78, 0x1A, 0xF7, 0x67, 0x69}};
constexpr GUID kDispatchIid = {0xFE5DFAA4, 0xABC3, 0x4DC7, {0x91, 0x62, 0x3B, 0x76, 0x51, 0x0A, 0x94, 0x33}};
constexpr GUID kEventsIid = {0x8815CF93, 0x5A2B, 0x450D, {0xAC, 0xF5, 0xA8, 0xEE, 0x64, 0x31, 0x05, 0x78}};
constexpr GUID kClassId = {0xC44812F1, 0x451B, 0x4CD4, {0x80, 0x8C, 0x97, 0x85, 0x34, 0xCE, 0x85, 0x3E}};
constexpr wchar_t kProgId[] = L"OrvelLauncher.MainControl";

constexpr DISPID kHostActive = 0x68030001;
constexpr DISPID kHostHeight = 0x40030004;
constexpr DISPID kModalDialogFlag = 0x40030005;
constexpr DISPID kModalChildFlag = 0x40030006;
constexpr DISPID kHeightChangedId = 10;  // the tenth event

constexpr int kTwipsPerPixel = 15;
// The panel's own heights; the host window must be taller by its frame.
constexpr int kCompactHeight = 1095;   // twips
constexpr int kExpandedHeight = 2400;  // twips

constexpr int kMoreButtonId = 100;
constexpr int kHoldBoxId = 101;
constexpr wchar_t kWindowClass[] = L"OrvelLauncherMainControl";

HINSTANCE gModule = nullptr;
LONG gObjects = 0;
LONG gLocks = 0;

std::wstring ModulePath() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(gModule, path, MAX_PATH);
  return std::wstring(path, n);
}

std::wstring GuidText(const GUID& guid) {
  wchar_t text[40];
  StringFromGUID2(guid, text, 40);
  return text;
}

ITypeLib* LoadOwnTypeLib() {
  ITypeLib* lib = nullptr;
  if (FAILED(LoadTypeLibEx(ModulePath().c_str(), REGKIND_NONE, &lib))) return nullptr;
  return lib;
}

void Log(const char* name, const char* value) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"ORVEL_LAUNCHER_LOG", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string line = std::string(name) + "=" + value + "\n";
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

bool Refused(const wchar_t* what) {
  wchar_t text[64];
  const DWORD n = GetEnvironmentVariableW(L"ORVEL_LAUNCHER_REFUSE", text, 64);
  return n > 0 && n < 64 && lstrcmpW(text, what) == 0;
}

std::string Narrow(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n) - 1);
  return out;
}

std::string Hex(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", value);
  return text;
}

// An ambient property of the site; false when the site does not answer it.
bool ReadAmbient(IOleClientSite* site, DISPID id, VARIANT& out) {
  VariantInit(&out);
  if (site == nullptr) return false;
  IDispatch* ambient = nullptr;
  if (FAILED(site->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&ambient)))) return false;
  DISPPARAMS none{};
  const HRESULT hr =
      ambient->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &out, nullptr, nullptr);
  ambient->Release();
  if (FAILED(hr)) VariantClear(&out);
  return SUCCEEDED(hr);
}

// Whole numbers and Booleans are accepted; anything else is refused.
bool ToLong(const VARIANT& value, long& out, bool& isBool) {
  isBool = false;
  switch (value.vt) {
    case VT_BOOL:
      out = value.boolVal != VARIANT_FALSE ? -1 : 0;
      isBool = true;
      return true;
    case VT_I2: out = value.iVal; return true;
    case VT_I4: out = value.lVal; return true;
    default: return false;
  }
}

class MainControl;

// The one connection point: the control's event set.
class EventsPoint : public IConnectionPoint {
 public:
  explicit EventsPoint(MainControl& owner) : owner_(owner) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
    if (iid == nullptr) return E_POINTER;
    *iid = kEventsIid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    IDispatch* dispatch = nullptr;
    if (FAILED(sink->QueryInterface(kEventsIid, reinterpret_cast<void**>(&dispatch))) &&
        FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
      return CONNECT_E_CANNOTCONNECT;
    }
    sinks_.push_back(dispatch);
    *cookie = static_cast<DWORD>(sinks_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    if (cookie == 0 || cookie > sinks_.size() || sinks_[cookie - 1] == nullptr) return CONNECT_E_NOCONNECTION;
    IDispatch* sink = sinks_[cookie - 1];
    sinks_[cookie - 1] = nullptr;
    sink->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

  void Fire(DISPID id) {
    // A copy: a handler may unadvise.
    const std::vector<IDispatch*> sinks = sinks_;
    for (IDispatch* sink : sinks) {
      if (sink == nullptr) continue;
      DISPPARAMS none{};
      sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
    }
  }
  void ReleaseAll() {
    for (IDispatch*& sink : sinks_) {
      if (sink != nullptr) sink->Release();
      sink = nullptr;
    }
  }

 private:
  MainControl& owner_;
  std::vector<IDispatch*> sinks_;
};

class MainControl : public IDispatch,
                    public IOleObject,
                    public IOleInPlaceObject,
                    public IOleInPlaceActiveObject,
                    public IOleControl,
                    public IConnectionPointContainer,
                    public IProvideClassInfo {
 public:
  MainControl() : events_(*this) {
    InterlockedIncrement(&gObjects);
    typeLib_ = LoadOwnTypeLib();
  }
  MainControl(const MainControl&) = delete;
  MainControl& operator=(const MainControl&) = delete;
  virtual ~MainControl() {
    DestroyPanel();
    events_.ReleaseAll();
    if (frame_ != nullptr) frame_->Release();
    if (font_ != nullptr) font_->Release();
    if (accel_ != nullptr) DestroyAcceleratorTable(accel_);
    if (site_ != nullptr) site_->Release();
    if (clientSite_ != nullptr) clientSite_->Release();
    if (typeLib_ != nullptr) typeLib_->Release();
    InterlockedDecrement(&gObjects);
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, kDispatchIid)) {
      *out = static_cast<IDispatch*>(this);
    } else if (IsEqualIID(iid, IID_IOleObject)) {
      *out = static_cast<IOleObject*>(this);
    } else if (IsEqualIID(iid, IID_IOleInPlaceObject) || IsEqualIID(iid, IID_IOleWindow)) {
      *out = static_cast<IOleInPlaceObject*>(this);
    } else if (IsEqualIID(iid, IID_IOleInPlaceActiveObject)) {
      *out = static_cast<IOleInPlaceActiveObject*>(this);
    } else if (IsEqualIID(iid, IID_IOleControl)) {
      *out = static_cast<IOleControl*>(this);
    } else if (IsEqualIID(iid, IID_IConnectionPointContainer)) {
      *out = static_cast<IConnectionPointContainer*>(this);
    } else if (IsEqualIID(iid, IID_IProvideClassInfo)) {
      *out = static_cast<IProvideClassInfo*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  // IDispatch
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = typeLib_ != nullptr ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    if (typeLib_ == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    return typeLib_->GetTypeInfoOfGuid(kDispatchIid, info);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    ITypeInfo* info = nullptr;
    if (FAILED(GetTypeInfo(0, 0, &info))) return E_NOTIMPL;
    const HRESULT hr = info->GetIDsOfNames(names, count, ids);
    info->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT* argError) override {
    if (params == nullptr) return E_INVALIDARG;
    if (flags & DISPATCH_PROPERTYPUT) {
      if (params->cArgs != 1 || params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
        return DISP_E_BADPARAMCOUNT;
      }
      return PutProperty(id, params->rgvarg[0], argError);
    }
    if (flags & DISPATCH_PROPERTYGET) {
      if (params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
      if (result == nullptr) return E_POINTER;
      return GetProperty(id, *result);
    }
    return DISP_E_MEMBERNOTFOUND;
  }

  // IOleObject
  HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* site) override {
    if (site != nullptr) site->AddRef();
    if (clientSite_ != nullptr) clientSite_->Release();
    clientSite_ = site;
    if (site != nullptr) ReadAmbients();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** site) override {
    if (site == nullptr) return E_POINTER;
    *site = clientSite_;
    if (clientSite_ != nullptr) clientSite_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close(DWORD) override {
    InPlaceDeactivate();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD, IDataObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND parent, LPCRECT rect) override {
    switch (verb) {
      case OLEIVERB_PRIMARY:
      case OLEIVERB_SHOW:
      case OLEIVERB_INPLACEACTIVATE: return InPlaceActivate(site != nullptr ? site : clientSite_, parent, rect);
      case OLEIVERB_UIACTIVATE: {
        const HRESULT hr = InPlaceActivate(site != nullptr ? site : clientSite_, parent, rect);
        if (hr != S_OK) return hr;
        if (!ChildHasFocus()) SetFocus(moreButton_);
        UIActivate();
        return S_OK;
      }
      case OLEIVERB_HIDE:
        if (window_ != nullptr) ShowWindow(window_, SW_HIDE);
        return S_OK;
      default: return OLEOBJ_S_INVALIDVERB;
    }
  }
  HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB**) override { return OLEOBJ_E_NOVERBS; }
  HRESULT STDMETHODCALLTYPE Update() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE IsUpToDate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID* id) override {
    if (id == nullptr) return E_POINTER;
    *id = kClassId;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetUserType(DWORD, LPOLESTR*) override { return OLE_S_USEREG; }
  HRESULT STDMETHODCALLTYPE SetExtent(DWORD aspect, SIZEL* size) override {
    if (aspect != DVASPECT_CONTENT || size == nullptr) return E_INVALIDARG;
    extent_ = *size;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetExtent(DWORD aspect, SIZEL* size) override {
    if (aspect != DVASPECT_CONTENT || size == nullptr) return E_INVALIDARG;
    *size = extent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Advise(IAdviseSink*, DWORD*) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD) override { return OLE_E_NOCONNECTION; }
  HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD, DWORD* status) override {
    if (status == nullptr) return E_POINTER;
    *status = OLEMISC_SETCLIENTSITEFIRST | OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_INSIDEOUT | OLEMISC_RECOMPOSEONRESIZE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

  // IOleInPlaceObject
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* window) override {
    if (window == nullptr) return E_POINTER;
    *window = window_;
    return window_ != nullptr ? S_OK : E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override {
    if (site_ == nullptr) return S_OK;
    UIDeactivate();
    DestroyPanel();
    IOleInPlaceSite* site = site_;
    site_ = nullptr;
    site->OnInPlaceDeactivate();
    site->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UIDeactivate() override {
    if (!uiActive_) return S_OK;
    uiActive_ = false;
    if (frame_ != nullptr) frame_->SetActiveObject(nullptr, nullptr);
    if (site_ != nullptr) site_->OnUIDeactivate(FALSE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetObjectRects(LPCRECT position, LPCRECT) override {
    if (position == nullptr) return E_POINTER;
    if (window_ != nullptr) {
      MoveWindow(window_, position->left, position->top, position->right - position->left,
                 position->bottom - position->top, TRUE);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReactivateAndUndo() override { return E_NOTIMPL; }

  // IOleInPlaceActiveObject: the container's keystrokes while it is UI-active.
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG msg) override {
    if (msg == nullptr) return E_POINTER;
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_TAB && window_ != nullptr) {
      const bool back = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
      HWND next = GetNextDlgTabItem(window_, GetFocus(), back ? TRUE : FALSE);
      if (next != nullptr) SetFocus(next);
      return S_OK;
    }
    // Anything else the container may want.
    IOleControlSite* controlSite = ControlSite();
    if (controlSite == nullptr) return S_FALSE;
    DWORD modifiers = 0;
    if (GetKeyState(VK_SHIFT) & 0x8000) modifiers |= 1;    // KEYMOD_SHIFT
    if (GetKeyState(VK_CONTROL) & 0x8000) modifiers |= 2;  // KEYMOD_CONTROL
    if (GetKeyState(VK_MENU) & 0x8000) modifiers |= 4;     // KEYMOD_ALT
    const HRESULT hr = controlSite->TranslateAccelerator(msg, modifiers);
    controlSite->Release();
    return hr == S_OK ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }

  // IOleControl: mnemonics and ambient changes.
  HRESULT STDMETHODCALLTYPE GetControlInfo(CONTROLINFO* info) override {
    if (info == nullptr) return E_POINTER;
    if (accel_ == nullptr) {
      ACCEL keys[] = {{FALT | FVIRTKEY, 'M', kMoreButtonId},
                      {FALT | FVIRTKEY, 'L', kMoreButtonId},
                      {FALT | FVIRTKEY, 'H', kHoldBoxId}};
      accel_ = CreateAcceleratorTableW(keys, 3);
    }
    info->cb = sizeof *info;
    info->hAccel = accel_;
    info->cAccel = accel_ != nullptr ? 3 : 0;
    info->dwFlags = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnMnemonic(MSG* msg) override {
    if (msg == nullptr) return E_POINTER;
    if (window_ == nullptr) return S_FALSE;
    const WPARAM key = msg->wParam;
    if (key == 'H') {
      SetFocus(holdBox_);
      SendMessageW(holdBox_, BM_CLICK, 0, 0);
    } else if ((key == 'M' && !expanded_) || (key == 'L' && expanded_)) {
      SetFocus(moreButton_);
      ShowMore(!expanded_);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnAmbientPropertyChange(DISPID) override {
    ReadAmbients();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE FreezeEvents(BOOL) override { return S_OK; }

  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    if (point == nullptr) return E_POINTER;
    *point = nullptr;
    if (!IsEqualIID(iid, kEventsIid)) return CONNECT_E_NOCONNECTION;
    *point = &events_;
    AddRef();
    return S_OK;
  }

  // IProvideClassInfo
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** info) override {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    if (typeLib_ == nullptr) return E_FAIL;
    return typeLib_->GetTypeInfoOfGuid(kClassId, info);
  }

  static LRESULT CALLBACK PanelProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<MainControl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
      self = static_cast<MainControl*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (self != nullptr && msg == WM_COMMAND && HIWORD(wParam) == BN_SETFOCUS) {
      // The focus came in: the control's user interface is active.
      self->UIActivate();
      return 0;
    }
    // A second click soon after the first is a double click to a notifying button.
    if (self != nullptr && msg == WM_COMMAND && LOWORD(wParam) == kMoreButtonId &&
        (HIWORD(wParam) == BN_CLICKED || HIWORD(wParam) == BN_DOUBLECLICKED)) {
      self->ShowMore(!self->expanded_);
      return 0;
    }
    if (self != nullptr && msg == WM_SETFOCUS) {
      SetFocus(self->moreButton_);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

 private:
  void ReadAmbients() {
    VARIANT value;
    userMode_ = ReadAmbient(clientSite_, DISPID_AMBIENT_USERMODE, value) && value.vt == VT_BOOL &&
                value.boolVal != VARIANT_FALSE;
    Log("ambient:UserMode", value.vt == VT_BOOL ? (userMode_ ? "True" : "False") : "unanswered");
    VariantClear(&value);
    Log("ambient:DisplayName", ReadAmbient(clientSite_, DISPID_AMBIENT_DISPLAYNAME, value) && value.vt == VT_BSTR
                                   ? Narrow(value.bstrVal).c_str()
                                   : "unanswered");
    VariantClear(&value);
    Log("ambient:LocaleID", ReadAmbient(clientSite_, DISPID_AMBIENT_LOCALEID, value) && value.vt == VT_I4
                                ? std::to_string(value.lVal).c_str()
                                : "unanswered");
    VariantClear(&value);
    Log("ambient:MessageReflect", ReadAmbient(clientSite_, DISPID_AMBIENT_MESSAGEREFLECT, value) && value.vt == VT_BOOL
                                      ? (value.boolVal != VARIANT_FALSE ? "True" : "False")
                                      : "unanswered");
    VariantClear(&value);
    for (const auto& [id, name] : {std::pair<DISPID, const char*>{DISPID_AMBIENT_BACKCOLOR, "ambient:BackColor"},
                                   std::pair<DISPID, const char*>{DISPID_AMBIENT_FORECOLOR, "ambient:ForeColor"}}) {
      Log(name, ReadAmbient(clientSite_, id, value) && value.vt == VT_I4
                    ? Hex(static_cast<unsigned long>(value.lVal)).c_str()
                    : "unanswered");
      VariantClear(&value);
    }
    // The font the panel's text takes: the container's.
    if (font_ != nullptr) font_->Release();
    font_ = nullptr;
    std::string fontText = "unanswered";
    if (ReadAmbient(clientSite_, DISPID_AMBIENT_FONT, value) && value.vt == VT_DISPATCH && value.pdispVal != nullptr &&
        SUCCEEDED(value.pdispVal->QueryInterface(IID_IFont, reinterpret_cast<void**>(&font_)))) {
      BSTR name = nullptr;
      CY size{};
      BOOL bold = FALSE;
      font_->get_Name(&name);
      font_->get_Size(&size);
      font_->get_Bold(&bold);
      char points[32];
      std::snprintf(points, sizeof points, " %.2f pt", static_cast<double>(size.int64) / 10000.0);
      fontText = Narrow(name) + points + (bold ? " bold" : "");
      SysFreeString(name);
    }
    VariantClear(&value);
    Log("ambient:Font", fontText.c_str());
  }

  // The site's IOleControlSite (counted), nullptr when it has none.
  IOleControlSite* ControlSite() const {
    IOleControlSite* controlSite = nullptr;
    if (clientSite_ == nullptr ||
        FAILED(clientSite_->QueryInterface(IID_IOleControlSite, reinterpret_cast<void**>(&controlSite)))) {
      return nullptr;
    }
    return controlSite;
  }

  bool ChildHasFocus() const {
    HWND focus = GetFocus();
    return window_ != nullptr && focus != nullptr && IsChild(window_, focus);
  }

  // The focus is inside: the container is told, and gets the keystrokes to us.
  void UIActivate() {
    if (site_ == nullptr) return;
    if (!uiActive_) {
      uiActive_ = true;
      site_->OnUIActivate();
      if (frame_ != nullptr) frame_->SetActiveObject(static_cast<IOleInPlaceActiveObject*>(this), L"MainControl");
    }
    if (IOleControlSite* controlSite = ControlSite()) {
      controlSite->OnFocus(TRUE);
      controlSite->Release();
    }
  }

  HRESULT InPlaceActivate(IOleClientSite* clientSite, HWND parent, LPCRECT rect) {
    if (window_ != nullptr) {
      ShowWindow(window_, SW_SHOW);
      return S_OK;
    }
    if (clientSite == nullptr) return E_INVALIDARG;
    // A panel that drives a microscope does not run in a form designer.
    if (!userMode_) return OLEOBJ_S_CANNOT_DOVERB_NOW;
    if (Refused(L"activate")) return E_FAIL;
    IOleInPlaceSite* site = nullptr;
    if (FAILED(clientSite->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&site)))) return E_NOINTERFACE;
    if (site->CanInPlaceActivate() != S_OK) {
      site->Release();
      return E_FAIL;
    }
    site->OnInPlaceActivate();
    HWND siteWindow = nullptr;
    if (SUCCEEDED(site->GetWindow(&siteWindow)) && siteWindow != nullptr) parent = siteWindow;
    RECT position = rect != nullptr ? *rect : RECT{0, 0, 0, 0};
    RECT clip = position;
    IOleInPlaceFrame* frame = nullptr;
    IOleInPlaceUIWindow* document = nullptr;
    OLEINPLACEFRAMEINFO frameInfo{};
    frameInfo.cb = sizeof frameInfo;
    if (SUCCEEDED(site->GetWindowContext(&frame, &document, &position, &clip, &frameInfo))) {
      if (frame_ != nullptr) frame_->Release();
      frame_ = frame;
      if (document != nullptr) document->Release();
    }
    site_ = site;
    if (!CreatePanel(parent, position)) {
      InPlaceDeactivate();
      return E_FAIL;
    }
    return S_OK;
  }

  bool CreatePanel(HWND parent, const RECT& position) {
    window_ =
        CreateWindowExW(0, kWindowClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, position.left, position.top,
                        position.right - position.left, position.bottom - position.top, parent, nullptr, gModule, this);
    if (window_ == nullptr) return false;
    const int width = position.right - position.left;
    HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    HFONT ambientFont = nullptr;
    if (font_ != nullptr && SUCCEEDED(font_->get_hFont(&ambientFont)) && ambientFont != nullptr) font = ambientFont;
    auto child = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h, int id) {
      HWND hwnd = CreateWindowExW(0, cls, text, WS_CHILD | style, x, y, w, h, window_,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), gModule, nullptr);
      SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
      return hwnd;
    };
    activeLabel_ = child(L"STATIC", L"", WS_VISIBLE, 6, 8, 200, 16, 0);
    moreButton_ = child(L"BUTTON", L"&More", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_NOTIFY, width - 69, 4, 60, 22,
                        kMoreButtonId);
    flagsLabel_ = child(L"STATIC", L"", WS_VISIBLE, 6, 30, 230, 16, 0);
    holdBox_ = child(L"BUTTON", L"&Hold stage", WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX | BS_NOTIFY, width - 110, 30,
                     100, 18, kHoldBoxId);
    details_ = child(L"STATIC", L"Stage, filters and shutters appear here.", 0, 6, 52, 300, 16, 0);
    Refresh();
    return true;
  }

  void DestroyPanel() {
    if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
    window_ = nullptr;
  }

  HRESULT PutProperty(DISPID id, const VARIANT& value, UINT* argError) {
    long number = 0;
    bool isBool = false;
    if (!ToLong(value, number, isBool)) {
      if (argError != nullptr) *argError = 0;
      return DISP_E_TYPEMISMATCH;
    }
    const char* name = nullptr;
    switch (id) {
      case kHostActive:
        if (Refused(L"HostActive")) return DISP_E_EXCEPTION;
        hostActive_ = number != 0;
        name = "HostActive";
        break;
      case kModalDialogFlag:
        if (Refused(L"ModalDialogFlag")) return DISP_E_EXCEPTION;
        modalDialogFlag_ = number;
        name = "ModalDialogFlag";
        break;
      case kModalChildFlag:
        if (Refused(L"ModalChildFlag")) return DISP_E_EXCEPTION;
        modalChildFlag_ = number;
        name = "ModalChildFlag";
        break;
      default: return DISP_E_MEMBERNOTFOUND;
    }
    Log(name, isBool ? (number != 0 ? "True" : "False") : std::to_string(number).c_str());
    Refresh();
    return S_OK;
  }

  HRESULT GetProperty(DISPID id, VARIANT& result) {
    VariantInit(&result);
    switch (id) {
      case kHostHeight: {
        // The outer height that gives the panel its own height inside the
        // frame of the window it lives in.
        int frame = 0;
        HWND host = window_ != nullptr ? GetAncestor(window_, GA_ROOT) : nullptr;
        RECT outer{}, client{};
        if (host != nullptr && GetWindowRect(host, &outer) && GetClientRect(host, &client)) {
          frame = (outer.bottom - outer.top) - (client.bottom - client.top);
        }
        result.vt = VT_I2;
        result.iVal = static_cast<SHORT>((expanded_ ? kExpandedHeight : kCompactHeight) + frame * kTwipsPerPixel);
        return S_OK;
      }
      case kHostActive:
        result.vt = VT_BOOL;
        result.boolVal = hostActive_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      case kModalDialogFlag:
        result.vt = VT_I2;
        result.iVal = static_cast<SHORT>(modalDialogFlag_);
        return S_OK;
      case kModalChildFlag:
        result.vt = VT_I2;
        result.iVal = static_cast<SHORT>(modalChildFlag_);
        return S_OK;
      default: return DISP_E_MEMBERNOTFOUND;
    }
  }

  void ShowMore(bool on) {
    expanded_ = on;
    ShowWindow(details_, on ? SW_SHOW : SW_HIDE);
    SetWindowTextW(moreButton_, on ? L"&Less" : L"&More");
    // The panel keeps its width and takes the height it asks the host for.
    RECT rect{};
    GetWindowRect(window_, &rect);
    SetWindowPos(window_, nullptr, 0, 0, rect.right - rect.left,
                 (on ? kExpandedHeight : kCompactHeight) / kTwipsPerPixel, SWP_NOMOVE | SWP_NOZORDER);
    AddRef();  // a handler may release the control
    events_.Fire(kHeightChangedId);
    Release();
  }

  void Refresh() {
    if (window_ == nullptr) return;
    SetWindowTextW(activeLabel_, hostActive_ ? L"Window active" : L"Window inactive");
    const std::wstring flags = std::wstring(L"Modal children: ") + (modalChildFlag_ != 0 ? L"on" : L"off") +
                               L"   Modal dialogs: " + (modalDialogFlag_ != 0 ? L"on" : L"off");
    SetWindowTextW(flagsLabel_, flags.c_str());
  }

  LONG refs_ = 1;
  EventsPoint events_;
  ITypeLib* typeLib_ = nullptr;
  IOleClientSite* clientSite_ = nullptr;
  IOleInPlaceSite* site_ = nullptr;
  SIZEL extent_{11245, 1931};
  HWND window_ = nullptr;
  HWND activeLabel_ = nullptr;
  HWND flagsLabel_ = nullptr;
  HWND details_ = nullptr;
  HWND moreButton_ = nullptr;
  HWND holdBox_ = nullptr;
  IOleInPlaceFrame* frame_ = nullptr;
  IFont* font_ = nullptr;
  HACCEL accel_ = nullptr;
  bool userMode_ = false;
  bool uiActive_ = false;
  bool expanded_ = false;
  bool hostActive_ = false;
  long modalDialogFlag_ = 0;
  long modalChildFlag_ = 0;
};

HRESULT EventsPoint::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IConnectionPoint)) {
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
// The point lives inside the control and keeps it alive.
ULONG EventsPoint::AddRef() { return static_cast<IDispatch&>(owner_).AddRef(); }
ULONG EventsPoint::Release() { return static_cast<IDispatch&>(owner_).Release(); }
HRESULT EventsPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (out == nullptr) return E_POINTER;
  return static_cast<IDispatch&>(owner_).QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(out));
}

class ClassFactory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Static: lives as long as the module.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* control = new (std::nothrow) MainControl;
    if (control == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = static_cast<IDispatch*>(control)->QueryInterface(iid, out);
    static_cast<IDispatch*>(control)->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      InterlockedIncrement(&gLocks);
    } else {
      InterlockedDecrement(&gLocks);
    }
    return S_OK;
  }
};

ClassFactory gFactory;

// Keys under Software\Classes of the current user (no administrator
// needed) or of the machine.
const std::wstring kClasses = L"Software\\Classes\\";
HKEY gRoot = HKEY_CURRENT_USER;

bool SetValue(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY handle = nullptr;
  if (RegCreateKeyExW(gRoot, (kClasses + key).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const LONG status = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
  return status == ERROR_SUCCESS;
}

void DeleteTree(const std::wstring& key) { RegDeleteTreeW(gRoot, (kClasses + key).c_str()); }

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    gModule = module;
    DisableThreadLibraryCalls(module);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = MainControl::PanelProc;
    wc.hInstance = module;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);
  } else if (reason == DLL_PROCESS_DETACH) {
    UnregisterClassW(kWindowClass, module);
  }
  return TRUE;
}

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualCLSID(clsid, kClassId)) return CLASS_E_CLASSNOTAVAILABLE;
  return gFactory.QueryInterface(iid, out);
}

HRESULT STDAPICALLTYPE DllCanUnloadNow() { return gObjects == 0 && gLocks == 0 ? S_OK : S_FALSE; }

// Registers for the current user: `regsvr32 OrvelLauncher.dll`.
HRESULT STDAPICALLTYPE DllRegisterServer() {
  const std::wstring clsid = GuidText(kClassId);
  const std::wstring libid = GuidText(kLibId);
  const std::wstring path = ModulePath();
  const std::wstring classKey = L"CLSID\\" + clsid;
  bool ok = SetValue(kProgId, nullptr, L"Orvel launcher panel") &&
            SetValue(std::wstring(kProgId) + L"\\CLSID", nullptr, clsid) &&
            SetValue(classKey, nullptr, L"Orvel launcher panel") &&
            SetValue(classKey + L"\\ProgID", nullptr, kProgId) &&
            SetValue(classKey + L"\\InprocServer32", nullptr, path) &&
            SetValue(classKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment") &&
            SetValue(classKey + L"\\Control", nullptr, L"") && SetValue(classKey + L"\\TypeLib", nullptr, libid) &&
            SetValue(classKey + L"\\Version", nullptr, L"1.0");
  // The type library, for the current user as well.
  const std::wstring libKey = L"TypeLib\\" + libid + L"\\1.0";
  ok = ok && SetValue(libKey, nullptr, L"Orvel launcher panel (stand-in)") &&
       SetValue(libKey + L"\\0\\win" + (sizeof(void*) == 8 ? L"64" : L"32"), nullptr, path) &&
       SetValue(libKey + L"\\FLAGS", nullptr, L"2");
  for (const GUID& iid : {kDispatchIid, kEventsIid}) {
    const std::wstring key = L"Interface\\" + GuidText(iid);
    ok = ok && SetValue(key + L"\\ProxyStubClsid32", nullptr, L"{00020420-0000-0000-C000-000000000046}") &&
         SetValue(key + L"\\TypeLib", nullptr, libid) && SetValue(key + L"\\TypeLib", L"Version", L"1.0");
  }
  return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT STDAPICALLTYPE DllUnregisterServer() {
  DeleteTree(kProgId);
  DeleteTree(L"CLSID\\" + GuidText(kClassId));
  DeleteTree(L"TypeLib\\" + GuidText(kLibId));
  DeleteTree(L"Interface\\" + GuidText(kDispatchIid));
  DeleteTree(L"Interface\\" + GuidText(kEventsIid));
  return S_OK;
}

// `regsvr32 /n /i:machine OrvelLauncher.dll` registers for every user of
// the machine (administrators only on Windows); `/i:user`, or no text, for
// the current user; with /u the same registration is removed.
HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR text) {
  const bool machine = text != nullptr && lstrcmpiW(text, L"machine") == 0;
  if (text != nullptr && *text != L'\0' && !machine && lstrcmpiW(text, L"user") != 0) return E_INVALIDARG;
  gRoot = machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const HRESULT hr = install ? DllRegisterServer() : DllUnregisterServer();
  gRoot = HKEY_CURRENT_USER;
  return hr;
}

}  // extern "C"
