#include "host/win32/control_site_windows.h"

#include <objbase.h>
#include <ocidl.h>
#include <ole2.h>
#include <olectl.h>

#include <cstdio>
#include <utility>
#include <vector>

namespace host {
namespace {

std::string HresultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return text;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(const wchar_t* text, UINT length) {
  if (length == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

// The caller clears `out`.
void ToVariant(const Variant& value, VARIANT& out) {
  VariantInit(&out);
  if (const bool* b = std::get_if<bool>(&value)) {
    out.vt = VT_BOOL;
    out.boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (const std::int16_t* i16 = std::get_if<std::int16_t>(&value)) {
    out.vt = VT_I2;
    out.iVal = *i16;
  } else if (const std::int32_t* i32 = std::get_if<std::int32_t>(&value)) {
    out.vt = VT_I4;
    out.lVal = *i32;
  } else if (const double* d = std::get_if<double>(&value)) {
    out.vt = VT_R8;
    out.dblVal = *d;
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    const std::wstring wide = Wide(*s);
    out.vt = VT_BSTR;
    out.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  }
}

bool FromVariant(const VARIANT& in, Variant& value) {
  switch (in.vt) {
    case VT_EMPTY: value = std::monostate{}; return true;
    case VT_BOOL: value = in.boolVal != VARIANT_FALSE; return true;
    case VT_I2: value = static_cast<std::int16_t>(in.iVal); return true;
    case VT_I4: value = static_cast<std::int32_t>(in.lVal); return true;
    case VT_R8: value = in.dblVal; return true;
    case VT_BSTR: value = Narrow(in.bstrVal, SysStringLen(in.bstrVal)); return true;
    default: {
      VARIANT number;
      VariantInit(&number);
      if (FAILED(VariantChangeType(&number, const_cast<VARIANT*>(&in), 0, VT_R8))) return false;
      value = number.dblVal;
      return true;
    }
  }
}

template <class T>
void SafeRelease(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

}  // namespace

// The sink of the control's events, an object of its own: the site's
// IDispatch answers ambient properties, so the two must not share one.
class ControlEvents : public IDispatch {
 public:
  ControlEvents(const IID& iid, std::vector<DISPID> ids) : iid_(iid), ids_(std::move(ids)) {}
  virtual ~ControlEvents() = default;
  ControlEvents(const ControlEvents&) = delete;
  ControlEvents& operator=(const ControlEvents&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDispatch) && !IsEqualIID(iid, iid_)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (result != nullptr) VariantInit(result);
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i] == id) {
        if (sink_ != nullptr) sink_->FireEvent(static_cast<int>(i));
        return S_OK;
      }
    }
    return DISP_E_MEMBERNOTFOUND;
  }

  void SetSink(EventSink* sink) { sink_ = sink; }

 private:
  LONG refs_ = 1;
  IID iid_;
  std::vector<DISPID> ids_;
  EventSink* sink_ = nullptr;
};

// The container side of one control: client site, in-place site, control
// site and frame (one object, as the control asks for them in turn), and
// through its IDispatch the ambient properties of the window it lives in.
class ControlSite : public IOleClientSite,
                    public IOleInPlaceSite,
                    public IOleControlSite,
                    public IOleInPlaceFrame,
                    public IDispatch {
 public:
  ControlSite(HWND parent, const RECT& rect, std::wstring displayName)
      : parent_(parent), rect_(rect), displayName_(std::move(displayName)) {}
  virtual ~ControlSite() { SafeRelease(active_); }
  ControlSite(const ControlSite&) = delete;
  ControlSite& operator=(const ControlSite&) = delete;

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOleClientSite)) {
      *out = static_cast<IOleClientSite*>(this);
    } else if (IsEqualIID(iid, IID_IOleInPlaceSite) || IsEqualIID(iid, IID_IOleWindow)) {
      *out = static_cast<IOleInPlaceSite*>(this);
    } else if (IsEqualIID(iid, IID_IOleControlSite)) {
      *out = static_cast<IOleControlSite*>(this);
    } else if (IsEqualIID(iid, IID_IOleInPlaceFrame) || IsEqualIID(iid, IID_IOleInPlaceUIWindow)) {
      *out = static_cast<IOleInPlaceFrame*>(this);
    } else if (IsEqualIID(iid, IID_IDispatch)) {
      *out = static_cast<IDispatch*>(this);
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

  // IOleClientSite
  HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow (shared by the in-place site and the frame)
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* window) override {
    if (window == nullptr) return E_POINTER;
    *window = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceSite
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override {
    inPlace_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override {
    uiActive_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, LPRECT position,
                                             LPRECT clip, LPOLEINPLACEFRAMEINFO info) override {
    if (frame == nullptr || document == nullptr || position == nullptr || clip == nullptr || info == nullptr) {
      return E_POINTER;
    }
    *frame = static_cast<IOleInPlaceFrame*>(this);
    AddRef();
    *document = nullptr;
    *position = rect_;
    GetClientRect(parent_, clip);
    info->cb = sizeof *info;
    info->fMDIApp = FALSE;
    info->hwndFrame = GetAncestor(parent_, GA_ROOT);
    info->haccel = nullptr;
    info->cAccelEntries = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override {
    uiActive_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override {
    inPlace_ = false;
    uiActive_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT position) override {
    if (position == nullptr) return E_POINTER;
    // The control may have the place it asks for; the window keeps its own size.
    rect_ = *position;
    IOleInPlaceObject* inPlace = nullptr;
    if (object != nullptr &&
        SUCCEEDED(object->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlace)))) {
      RECT clip{};
      GetClientRect(parent_, &clip);
      inPlace->SetObjectRects(&rect_, &clip);
      inPlace->Release();
    }
    return S_OK;
  }

  // IOleControlSite
  HRESULT STDMETHODCALLTYPE OnControlInfoChanged() override {
    ReadControlInfo();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE LockInPlaceActive(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetExtendedControl(IDispatch** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
  }
  // The container's coordinates are the window's pixels.
  HRESULT STDMETHODCALLTYPE TransformCoords(POINTL* himetric, POINTF* container, DWORD flags) override {
    if (himetric == nullptr || container == nullptr) return E_POINTER;
    HDC screen = GetDC(nullptr);
    const float dpiX = static_cast<float>(GetDeviceCaps(screen, LOGPIXELSX));
    const float dpiY = static_cast<float>(GetDeviceCaps(screen, LOGPIXELSY));
    ReleaseDC(nullptr, screen);
    if (flags & XFORMCOORDS_HIMETRICTOCONTAINER) {
      container->x = static_cast<float>(himetric->x) * dpiX / 2540.0f;
      container->y = static_cast<float>(himetric->y) * dpiY / 2540.0f;
    } else if (flags & XFORMCOORDS_CONTAINERTOHIMETRIC) {
      himetric->x = static_cast<LONG>(container->x * 2540.0f / dpiX + 0.5f);
      himetric->y = static_cast<LONG>(container->y * 2540.0f / dpiY + 0.5f);
    } else {
      return E_INVALIDARG;
    }
    return S_OK;
  }
  // Keys the control did not want: the window has no accelerators of its own.
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, DWORD) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE OnFocus(BOOL focus) override {
    focused_ = focus != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ShowPropertyFrame() override { return E_NOTIMPL; }

  // IOleInPlaceUIWindow and IOleInPlaceFrame: no menus or tool space to
  // share; the active object is what keystrokes go to first.
  HRESULT STDMETHODCALLTYPE GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
  HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
  HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject* active, LPCOLESTR) override {
    if (active != nullptr) active->AddRef();
    SafeRelease(active_);
    active_ = active;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

  // IDispatch: the ambient properties, read only.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
    if (params != nullptr && params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
    if (result == nullptr) return E_POINTER;
    VariantInit(result);
    return Ambient(id, *result);
  }

  bool InPlace() const { return inPlace_; }
  bool Focused() const { return focused_; }
  IOleInPlaceActiveObject* ActiveObject() const { return active_; }
  HWND Parent() const { return parent_; }
  const RECT& Rect() const { return rect_; }
  // The control's mnemonics, as it last described them.
  void ReadControlInfo() {
    info_ = CONTROLINFO{};
    info_.cb = sizeof info_;
    IOleControl* control = nullptr;
    if (object == nullptr || FAILED(object->QueryInterface(IID_IOleControl, reinterpret_cast<void**>(&control)))) {
      return;
    }
    if (FAILED(control->GetControlInfo(&info_))) {
      info_ = CONTROLINFO{};
      info_.cb = sizeof info_;
    }
    control->Release();
  }
  const CONTROLINFO& Info() const { return info_; }

  IOleObject* object = nullptr;
  ControlEvents* events = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;

 private:
  HRESULT Ambient(DISPID id, VARIANT& out) {
    switch (id) {
      case DISPID_AMBIENT_USERMODE: return Bool(out, true);  // running, never designing
      case DISPID_AMBIENT_UIDEAD: return Bool(out, false);
      case DISPID_AMBIENT_SHOWGRABHANDLES: return Bool(out, false);
      case DISPID_AMBIENT_SHOWHATCHING: return Bool(out, false);
      case DISPID_AMBIENT_DISPLAYASDEFAULT: return Bool(out, false);
      case DISPID_AMBIENT_SUPPORTSMNEMONICS: return Bool(out, true);
      case DISPID_AMBIENT_AUTOCLIP: return Bool(out, true);
      // The window hands the control's notifications back to it.
      case DISPID_AMBIENT_MESSAGEREFLECT: return Bool(out, true);
      case DISPID_AMBIENT_DISPLAYNAME:
        out.vt = VT_BSTR;
        out.bstrVal = SysAllocString(displayName_.c_str());
        return out.bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
      case DISPID_AMBIENT_LOCALEID:
        out.vt = VT_I4;
        out.lVal = static_cast<LONG>(GetUserDefaultLCID());
        return S_OK;
      case DISPID_AMBIENT_BACKCOLOR:
        out.vt = VT_I4;
        out.lVal = static_cast<LONG>(BackColor());
        return S_OK;
      case DISPID_AMBIENT_FORECOLOR:
        out.vt = VT_I4;
        out.lVal = static_cast<LONG>(0x80000000u | COLOR_BTNTEXT);
        return S_OK;
      case DISPID_AMBIENT_FONT: return Font(out);
      default: return DISP_E_MEMBERNOTFOUND;
    }
  }
  static HRESULT Bool(VARIANT& out, bool value) {
    out.vt = VT_BOOL;
    out.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  // The window's background: its class brush, a system colour or a solid one.
  OLE_COLOR BackColor() const {
    const ULONG_PTR brush = GetClassLongPtrW(parent_, GCLP_HBRBACKGROUND);
    if (brush != 0 && brush <= static_cast<ULONG_PTR>(COLOR_MENUBAR) + 1) {
      return 0x80000000u | static_cast<OLE_COLOR>(brush - 1);
    }
    LOGBRUSH solid{};
    if (brush != 0 && GetObjectW(reinterpret_cast<HBRUSH>(brush), sizeof solid, &solid) == sizeof solid &&
        solid.lbStyle == BS_SOLID) {
      return solid.lbColor;
    }
    return 0x80000000u | COLOR_BTNFACE;
  }
  // The window's font (the dialog font when it has none of its own).
  HRESULT Font(VARIANT& out) const {
    auto font = reinterpret_cast<HFONT>(SendMessageW(parent_, WM_GETFONT, 0, 0));
    if (font == nullptr) font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    LOGFONTW info{};
    if (GetObjectW(font, sizeof info, &info) != sizeof info) return DISP_E_MEMBERNOTFOUND;
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    FONTDESC desc{};
    desc.cbSizeofstruct = sizeof desc;
    desc.lpstrName = info.lfFaceName;
    // Points in units of 1/10000.
    const LONG height = info.lfHeight < 0 ? -info.lfHeight : info.lfHeight;
    desc.cySize.int64 = static_cast<LONGLONG>(MulDiv(height, 720000, dpi));
    desc.sWeight = static_cast<SHORT>(info.lfWeight);
    desc.sCharset = info.lfCharSet;
    desc.fItalic = info.lfItalic;
    desc.fUnderline = info.lfUnderline;
    desc.fStrikethrough = info.lfStrikeOut;
    IDispatch* dispatch = nullptr;
    const HRESULT hr = OleCreateFontIndirect(&desc, IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    if (FAILED(hr)) return hr;
    out.vt = VT_DISPATCH;
    out.pdispVal = dispatch;
    return S_OK;
  }

  LONG refs_ = 1;
  HWND parent_;
  RECT rect_;
  std::wstring displayName_;
  bool inPlace_ = false;
  bool uiActive_ = false;
  bool focused_ = false;
  IOleInPlaceActiveObject* active_ = nullptr;
  CONTROLINFO info_{sizeof(CONTROLINFO), nullptr, 0, 0};
};

namespace {

// The control's default source interface and its members' ids, in order,
// from the class's type information.
bool EventSet(IUnknown* control, IID& iid, std::vector<DISPID>& ids) {
  IProvideClassInfo* provide = nullptr;
  if (FAILED(control->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&provide)))) return false;
  ITypeInfo* classInfo = nullptr;
  const HRESULT got = provide->GetClassInfo(&classInfo);
  provide->Release();
  if (FAILED(got) || classInfo == nullptr) return false;
  bool found = false;
  TYPEATTR* classAttr = nullptr;
  if (SUCCEEDED(classInfo->GetTypeAttr(&classAttr))) {
    for (UINT i = 0; i < classAttr->cImplTypes && !found; ++i) {
      INT flags = 0;
      if (FAILED(classInfo->GetImplTypeFlags(i, &flags))) continue;
      if ((flags & (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) != (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) {
        continue;
      }
      HREFTYPE ref = 0;
      ITypeInfo* events = nullptr;
      if (FAILED(classInfo->GetRefTypeOfImplType(i, &ref)) || FAILED(classInfo->GetRefTypeInfo(ref, &events))) break;
      TYPEATTR* attr = nullptr;
      if (SUCCEEDED(events->GetTypeAttr(&attr))) {
        iid = attr->guid;
        for (UINT f = 0; f < attr->cFuncs; ++f) {
          FUNCDESC* func = nullptr;
          if (FAILED(events->GetFuncDesc(f, &func))) continue;
          ids.push_back(func->memid);
          events->ReleaseFuncDesc(func);
        }
        events->ReleaseTypeAttr(attr);
        found = true;
      }
      events->Release();
    }
    classInfo->ReleaseTypeAttr(classAttr);
  }
  classInfo->Release();
  return found;
}

}  // namespace

std::unique_ptr<OleControl> CreateOleControl(const std::wstring& progId, HWND parent, const RECT& rect, SIZEL extent,
                                             std::string& error, const std::wstring& displayName) {
  const std::string name = Narrow(progId.c_str(), static_cast<UINT>(progId.size()));
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(progId.c_str(), &clsid);
  if (FAILED(hr)) {
    error = "cannot create " + name + ": no class of that name is registered (" + HresultText(hr) + ")";
    return nullptr;
  }
  IOleObject* object = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject, reinterpret_cast<void**>(&object));
  if (FAILED(hr)) {
    error = "cannot create " + name + ": its server did not create it (" + HresultText(hr) + ")";
    return nullptr;
  }
  std::unique_ptr<OleControl> control(new OleControl);
  auto* site = new ControlSite(parent, rect, displayName);
  site->object = object;
  control->site_ = site;

  // Controls read their ambient properties (design or user mode first of
  // all) as soon as they have a site, so the site comes before anything else.
  object->SetClientSite(static_cast<IOleClientSite*>(site));
  object->SetHostNames(L"Brisvane", nullptr);
  object->SetExtent(DVASPECT_CONTENT, &extent);
  RECT position = rect;
  hr = object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, static_cast<IOleClientSite*>(site), 0, parent, &position);
  if (FAILED(hr) || !site->InPlace()) {
    error = "cannot create " + name + ": it cannot be activated in place (" + HresultText(hr) + ")";
    return nullptr;
  }
  hr = object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&control->dispatch_));
  if (FAILED(hr)) {
    error = "cannot create " + name + ": it has no dispatch interface (" + HresultText(hr) + ")";
    return nullptr;
  }
  site->ReadControlInfo();

  // Events: a control without them is still hosted, it just never asks.
  IID eventsIid{};
  std::vector<DISPID> ids;
  IConnectionPointContainer* points = nullptr;
  if (EventSet(object, eventsIid, ids) &&
      SUCCEEDED(object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&points)))) {
    site->events = new ControlEvents(eventsIid, std::move(ids));
    if (SUCCEEDED(points->FindConnectionPoint(eventsIid, &site->point)) &&
        FAILED(site->point->Advise(static_cast<IDispatch*>(site->events), &site->cookie))) {
      SafeRelease(site->point);
    }
    points->Release();
  }
  return control;
}

OleControl::~OleControl() {
  SafeRelease(dispatch_);
  if (site_ == nullptr) return;
  if (site_->events != nullptr) site_->events->SetSink(nullptr);
  if (site_->point != nullptr) {
    site_->point->Unadvise(site_->cookie);
    SafeRelease(site_->point);
  }
  SafeRelease(site_->events);
  if (site_->object != nullptr) {
    site_->object->Close(OLECLOSE_NOSAVE);
    site_->object->SetClientSite(nullptr);
    SafeRelease(site_->object);
  }
  site_->SetActiveObject(nullptr, nullptr);
  site_->Release();
}

void OleControl::Advise(EventSink* sink) {
  if (site_ != nullptr && site_->events != nullptr) site_->events->SetSink(sink);
}

HWND OleControl::Window() const {
  if (site_ == nullptr || site_->object == nullptr) return nullptr;
  IOleInPlaceObject* inPlace = nullptr;
  if (FAILED(site_->object->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlace)))) return nullptr;
  HWND window = nullptr;
  inPlace->GetWindow(&window);
  inPlace->Release();
  return window;
}

bool OleControl::HasFocus() const {
  HWND window = Window();
  HWND focus = GetFocus();
  return window != nullptr && focus != nullptr && (focus == window || IsChild(window, focus));
}

void OleControl::Focus() {
  if (site_ == nullptr || site_->object == nullptr) return;
  RECT position = site_->Rect();
  site_->object->DoVerb(OLEIVERB_UIACTIVATE, nullptr, static_cast<IOleClientSite*>(site_), 0, site_->Parent(),
                        &position);
  if (!HasFocus() && Window() != nullptr) SetFocus(Window());
}

bool OleControl::TranslateKey(MSG& msg) {
  if (site_ == nullptr || site_->object == nullptr) return false;
  if (msg.message < WM_KEYFIRST || msg.message > WM_KEYLAST) return false;
  // Only keys typed in the window the control lives in.
  const HWND root = GetAncestor(site_->Parent(), GA_ROOT);
  if (msg.hwnd != root && !IsChild(root, msg.hwnd)) return false;
  // The control first, while it has the focus: its own Tab order, its keys.
  if (HasFocus() && site_->ActiveObject() != nullptr && site_->ActiveObject()->TranslateAccelerator(&msg) == S_OK) {
    return true;
  }
  // Its mnemonics, from anywhere in the window.
  const CONTROLINFO& info = site_->Info();
  WORD command = 0;
  if (info.hAccel != nullptr && info.cAccel > 0 && IsAccelerator(info.hAccel, info.cAccel, &msg, &command)) {
    IOleControl* control = nullptr;
    if (SUCCEEDED(site_->object->QueryInterface(IID_IOleControl, reinterpret_cast<void**>(&control)))) {
      const HRESULT hr = control->OnMnemonic(&msg);
      control->Release();
      if (SUCCEEDED(hr)) return true;
    }
  }
  // Tab from outside the control: the window's one control takes the focus.
  if (msg.message == WM_KEYDOWN && msg.wParam == VK_TAB && !HasFocus()) {
    Focus();
    return true;
  }
  return false;
}

bool OleControl::Reflect(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  HWND window = Window();
  if (window == nullptr) return false;
  HWND from = nullptr;
  switch (message) {
    case WM_COMMAND:
    case WM_HSCROLL:
    case WM_VSCROLL:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC: from = reinterpret_cast<HWND>(lParam); break;
    case WM_NOTIFY: from = lParam != 0 ? reinterpret_cast<const NMHDR*>(lParam)->hwndFrom : nullptr; break;
    case WM_DRAWITEM: from = lParam != 0 ? reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)->hwndItem : nullptr; break;
    default: return false;
  }
  if (from != window) return false;
  result = SendMessageW(window, OCM__BASE + message, wParam, lParam);
  return true;
}

bool OleControl::PutProperty(DispId id, const Variant& value) {
  if (dispatch_ == nullptr) return false;
  VARIANT arg;
  ToVariant(value, arg);
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{&arg, &named, 1, 1};
  const HRESULT hr =
      dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
  VariantClear(&arg);
  return SUCCEEDED(hr);
}

bool OleControl::GetProperty(DispId id, Variant& value) {
  if (dispatch_ == nullptr) return false;
  VARIANT result;
  VariantInit(&result);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  const HRESULT hr =
      dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
  const bool ok = SUCCEEDED(hr) && FromVariant(result, value);
  VariantClear(&result);
  return ok;
}

}  // namespace host
