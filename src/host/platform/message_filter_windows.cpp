#include <windows.h>
#include <objbase.h>

#include "host/platform/message_filter.h"

// The process's COM message filter. While an outgoing call waits, window
// messages are still dispatched (the windows stay alive), and a call that
// a busy server rejects is retried until the timeout has passed since it
// was first made; then it is cancelled. Needs a single-threaded apartment
// on the calling thread; without one the value is only kept.

namespace platform {
namespace {

constexpr DWORD kRetryAfterMs = 100;

class MessageFilter : public IMessageFilter {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMessageFilter)) {
      *out = static_cast<IMessageFilter*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives as long as the process.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  DWORD STDMETHODCALLTYPE HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO) override {
    return SERVERCALL_ISHANDLED;
  }
  DWORD STDMETHODCALLTYPE RetryRejectedCall(HTASK, DWORD elapsedMs, DWORD rejectType) override {
    if (rejectType == SERVERCALL_RETRYLATER && elapsedMs < timeoutMs) return kRetryAfterMs;
    return static_cast<DWORD>(-1);  // cancel
  }
  DWORD STDMETHODCALLTYPE MessagePending(HTASK, DWORD, DWORD) override { return PENDINGMSG_WAITDEFPROCESS; }

  std::uint32_t timeoutMs = 0;
  bool registered = false;
};

MessageFilter gFilter;

}  // namespace

void SetMessageFilterTimeout(std::uint32_t milliseconds) {
  gFilter.timeoutMs = milliseconds;
  if (gFilter.registered) return;
  IMessageFilter* previous = nullptr;
  if (SUCCEEDED(CoRegisterMessageFilter(&gFilter, &previous))) {
    gFilter.registered = true;
    if (previous != nullptr) previous->Release();
  }
}

std::uint32_t MessageFilterTimeout() { return gFilter.timeoutMs; }

bool MessageFilterRegistered() { return gFilter.registered; }

}  // namespace platform
