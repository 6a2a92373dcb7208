/*
 * Creates a registered control, keeps it active in a parent window and carries values and events
 * between it and the host. CreateOleControl builds an OleControl with a reference-counted
 * ControlSite, hands the site to the control, activates the control and then connects its events.
 * Afterwards property calls go out through IDispatch, with values converted between Variant and
 * VARIANT, while events come back into ControlSite::Invoke, which turns an id into a position for
 * the EventSink. Site and control refer to each other, so ~OleControl has to undo the links in a
 * fixed order.
 */
#include "host/control_site_windows.h"

#include <objbase.h>
#include <ocidl.h>
#include <ole2.h>
#include <olectl.h>

#include <cstdio>
#include <utility>
#include <vector>

namespace host {
namespace {

// The buffer needs 11 of its 16 characters: the prefix, eight digits and the terminator.
// E_NOINTERFACE, for instance, comes out as 0x80004002.
std::string HresultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return text;
}

// The first conversion call only measures, the second fills the string. Passing the length
// explicitly keeps the terminator out of the count. Empty text returns early because the API
// treats a length of zero as an error.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The reverse of Wide, with the same measure-then-fill pair. The zero test comes before `text` is
// touched, so a null BSTR, whose SysStringLen is 0, becomes an empty string.
std::string Narrow(const wchar_t* text, UINT length) {
  if (length == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

// The caller clears `out`.
void ToVariant(const Variant& value, VARIANT& out) {
  // An empty Variant matches none of the branches below and stays VT_EMPTY as set here.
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
    // This allocation is the reason the caller must clear `out`; the other types own no memory.
    out.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  }
}

// Types with a direct counterpart in Variant keep their type; the rest become a double if
// Automation can convert them. On false `value` is left as it was.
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
      // Takes in types such as VT_R4 or VT_UI1: a VT_UI1 of 7 arrives as the double 7.0. The
      // temporary holds a plain number, so it needs no VariantClear.
      if (FAILED(VariantChangeType(&number, const_cast<VARIANT*>(&in), 0, VT_R8))) return false;
      value = number.dblVal;
      return true;
    }
  }
}

// Nulling the pointer makes a second call harmless and lets later null tests tell that the
// reference is gone.
template <class T>
void SafeRelease(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

}  // namespace

// The container side of one control: client site, in-place site and frame
// (one object, as the control asks for them in turn), and the sink of the
// control's events.
class ControlSite : public IOleClientSite, public IOleInPlaceSite, public IOleInPlaceFrame, public IDispatch {
 public:
  ControlSite(HWND parent, const RECT& rect) : parent_(parent), rect_(rect) {}
  virtual ~ControlSite() = default;
  ControlSite(const ControlSite&) = delete;
  ControlSite& operator=(const ControlSite&) = delete;

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Each interface has its own base subobject, so the casts pick the matching pointer. IUnknown
    // always gets the IOleClientSite one, since COM compares objects by that pointer.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOleClientSite)) {
      *out = static_cast<IOleClientSite*>(this);
    } else if (IsEqualIID(iid, IID_IOleInPlaceSite) || IsEqualIID(iid, IID_IOleWindow)) {
      *out = static_cast<IOleInPlaceSite*>(this);
    } else if (IsEqualIID(iid, IID_IOleInPlaceFrame) || IsEqualIID(iid, IID_IOleInPlaceUIWindow)) {
      *out = static_cast<IOleInPlaceFrame*>(this);
    } else if (IsEqualIID(iid, IID_IDispatch) || (eventsIid_ != IID_NULL && IsEqualIID(iid, eventsIid_))) {
      *out = static_cast<IDispatch*>(this);
    } else {
      return E_NOINTERFACE;
    }
    // The caller receives its own reference and must release it.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    // A control may keep a reference longer than the OleControl does; the site goes away with the
    // last one, whoever holds it.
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
    // CreateOleControl reads this flag after DoVerb to learn whether activation really took place.
    inPlace_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, LPRECT position,
                                             LPRECT clip, LPOLEINPLACEFRAMEINFO info) override {
    if (frame == nullptr || document == nullptr || position == nullptr || clip == nullptr || info == nullptr) {
      return E_POINTER;
    }
    *frame = static_cast<IOleInPlaceFrame*>(this);
    // The frame is this same object, but the returned pointer still counts as a reference that the
    // control will release.
    AddRef();
    *document = nullptr;
    *position = rect_;
    *clip = rect_;
    info->cb = sizeof *info;
    info->fMDIApp = FALSE;
    // The frame window is the top-level ancestor, whereas GetWindow answers the direct parent in
    // which the control places its own window.
    info->hwndFrame = GetAncestor(parent_, GA_ROOT);
    info->haccel = nullptr;
    info->cAccelEntries = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override {
    inPlace_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }

  // IOleInPlaceUIWindow and IOleInPlaceFrame: no menus, tool space or
  // accelerators to share.
  HRESULT STDMETHODCALLTYPE GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
  HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
  HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
  // S_FALSE tells the control that the frame did not use the keystroke.
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

  // IDispatch: the control's events.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    // The position in eventIds_ is the index reported: with ids {4, 9}, event 9 fires index 1.
    // Unknown ids, and events raised while no sink is set, are dropped and still answered with
    // S_OK.
    for (std::size_t i = 0; i < eventIds_.size(); ++i) {
      if (eventIds_[i] == id && sink_ != nullptr) sink_->FireEvent(static_cast<int>(i));
    }
    return S_OK;
  }

  // The control's event set, its ids in the order its type information lists them.
  void SetEvents(const IID& iid, std::vector<DISPID> ids) {
    // From here on QueryInterface also answers to this interface id, so it must be set before the
    // connection point is advised.
    eventsIid_ = iid;
    eventIds_ = std::move(ids);
  }
  void SetSink(EventSink* sink) { sink_ = sink; }
  bool InPlace() const { return inPlace_; }

  // References kept for OleControl, which releases them in its destructor; the site's own
  // destructor does not. `cookie` means something only while `point` is not null.
  IOleObject* object = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;

 private:
  // Starts at 1 for the OleControl that stores the new site; ~OleControl gives that reference
  // back.
  LONG refs_ = 1;
  HWND parent_;
  RECT rect_;
  bool inPlace_ = false;
  // IID_NULL means no event set is known, and QueryInterface then skips the comparison with it.
  IID eventsIid_ = IID_NULL;
  std::vector<DISPID> eventIds_;
  EventSink* sink_ = nullptr;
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
      // Both flags are required. A default interface without the source flag is one the control
      // implements, and a source without the default flag is a secondary event set.
      if ((flags & (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) != (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) {
        continue;
      }
      HREFTYPE ref = 0;
      ITypeInfo* events = nullptr;
      if (FAILED(classInfo->GetRefTypeOfImplType(i, &ref)) || FAILED(classInfo->GetRefTypeInfo(ref, &events))) break;
      TYPEATTR* attr = nullptr;
      if (SUCCEEDED(events->GetTypeAttr(&attr))) {
        // The attributes belong to the type information, so the id is copied out before they are
        // released.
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

// COM must already be initialised on the calling thread, as nothing here does it. Each failing
// step fills `error` with the control's name and the HRESULT.
std::unique_ptr<OleControl> CreateOleControl(const std::wstring& progId, HWND parent, const RECT& rect, SIZEL extent,
                                             std::string& error) {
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
  auto* site = new ControlSite(parent, rect);
  site->object = object;
  // With the site and object stored, the failure returns below need no cleanup of their own:
  // destroying `control` closes the object and releases both.
  control->site_ = site;

  // The site has to be in place before DoVerb, because activation calls back into it for the
  // window, the frame and the rectangles.
  object->SetClientSite(static_cast<IOleClientSite*>(site));
  object->SetHostNames(L"Brisvane", nullptr);
  object->SetExtent(DVASPECT_CONTENT, &extent);
  RECT position = rect;
  hr = object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, static_cast<IOleClientSite*>(site), 0, parent, &position);
  // A success code alone is not enough: the control must also have called OnInPlaceActivate on the
  // site.
  if (FAILED(hr) || !site->InPlace()) {
    error = "cannot create " + name + ": it cannot be activated in place (" + HresultText(hr) + ")";
    return nullptr;
  }
  hr = object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&control->dispatch_));
  if (FAILED(hr)) {
    error = "cannot create " + name + ": it has no dispatch interface (" + HresultText(hr) + ")";
    return nullptr;
  }

  // Events: a control without them is still hosted, it just never asks.
  IID eventsIid{};
  std::vector<DISPID> ids;
  IConnectionPointContainer* points = nullptr;
  if (EventSet(object, eventsIid, ids) &&
      SUCCEEDED(object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&points)))) {
    site->SetEvents(eventsIid, std::move(ids));
    // Advise makes the connection point query the site for the event interface, which works
    // because SetEvents ran first. If it fails, the point is dropped so that the destructor does
    // not call Unadvise with a cookie that was never issued.
    if (SUCCEEDED(points->FindConnectionPoint(eventsIid, &site->point)) &&
        FAILED(site->point->Advise(static_cast<IOleClientSite*>(site), &site->cookie))) {
      SafeRelease(site->point);
    }
    points->Release();
  }
  return control;
}

// Runs for partly built controls too, hence the null tests. The sink is cut off first, so events
// raised during shutdown no longer reach it.
OleControl::~OleControl() {
  SafeRelease(dispatch_);
  if (site_ == nullptr) return;
  site_->SetSink(nullptr);
  if (site_->point != nullptr) {
    site_->point->Unadvise(site_->cookie);
    SafeRelease(site_->point);
  }
  if (site_->object != nullptr) {
    site_->object->Close(OLECLOSE_NOSAVE);
    // Makes the control let go of its site; otherwise the two could keep each other alive.
    site_->object->SetClientSite(nullptr);
    SafeRelease(site_->object);
  }
  site_->Release();
}

void OleControl::Advise(EventSink* sink) {
  if (site_ != nullptr) site_->SetSink(sink);
}

// The handle stays the control's property. It is null as well when the control lacks
// IOleInPlaceObject or gives no window.
HWND OleControl::Window() const {
  if (site_ == nullptr || site_->object == nullptr) return nullptr;
  IOleInPlaceObject* inPlace = nullptr;
  if (FAILED(site_->object->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlace)))) return nullptr;
  HWND window = nullptr;
  inPlace->GetWindow(&window);
  inPlace->Release();
  return window;
}

bool OleControl::PutProperty(DispId id, const Variant& value) {
  if (dispatch_ == nullptr) return false;
  VARIANT arg;
  ToVariant(value, arg);
  // Automation expects the new value of a property put to be a named argument with this reserved
  // id, so the single argument is also counted as named.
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
  // Conversion is tried only after a successful call, and a failure of either leaves `value`
  // unchanged. The result is cleared afterwards in both cases, since it may own a string.
  const bool ok = SUCCEEDED(hr) && FromVariant(result, value);
  VariantClear(&result);
  return ok;
}

}  // namespace host
