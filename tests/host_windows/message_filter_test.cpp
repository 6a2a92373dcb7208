// The process's message filter on a real cross-apartment call: a server in
// a second single-threaded apartment rejects incoming calls ("retry
// later") a given number of times; the caller's filter decides whether the
// call is retried, until the timeout since it was first made has passed.

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/platform/message_filter.h"

namespace {

std::atomic<int> gRejected{0};
std::atomic<int> gAsked{0};

// The server apartment's filter: the first `rejections` calls are rejected.
class RejectingFilter : public IMessageFilter {
 public:
  explicit RejectingFilter(int rejections) : rejections_(rejections) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMessageFilter)) {
      *out = static_cast<IMessageFilter*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  DWORD STDMETHODCALLTYPE HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO) override {
    ++gAsked;
    if (rejections_ < 0 || gRejected < rejections_) {
      ++gRejected;
      return SERVERCALL_RETRYLATER;
    }
    return SERVERCALL_ISHANDLED;
  }
  DWORD STDMETHODCALLTYPE RetryRejectedCall(HTASK, DWORD, DWORD) override { return static_cast<DWORD>(-1); }
  DWORD STDMETHODCALLTYPE MessagePending(HTASK, DWORD, DWORD) override { return PENDINGMSG_WAITDEFPROCESS; }

 private:
  int rejections_;  // -1: every call
};

// The object the caller reaches: IDispatch, whose proxy every system has.
class Served : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    ++served;
    *count = 7;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  std::atomic<int> served{0};

 private:
  LONG refs_ = 1;
};

// A second apartment serving one object until the caller is done; the
// caller's call and its result.
struct CallResult {
  HRESULT hr = E_FAIL;
  UINT count = 0;
  int asked = 0;  // how often the server's filter was asked
  int rejected = 0;
  int served = 0;
  DWORD elapsedMs = 0;
};
CallResult CallAcrossApartments(int rejections) {
  gRejected = 0;
  gAsked = 0;
  Served served;
  IStream* stream = nullptr;
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD serverThread = 0;
  std::thread server([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    serverThread = GetCurrentThreadId();
    RejectingFilter filter(rejections);
    IMessageFilter* previous = nullptr;
    CoRegisterMessageFilter(&filter, &previous);
    CoMarshalInterThreadInterfaceInStream(IID_IDispatch, static_cast<IDispatch*>(&served), &stream);
    SetEvent(ready);
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    CoRegisterMessageFilter(nullptr, &previous);
    CoUninitialize();
  });
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
  CallResult result;
  IDispatch* proxy = nullptr;
  if (stream != nullptr &&
      SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, reinterpret_cast<void**>(&proxy)))) {
    const DWORD start = GetTickCount();
    result.hr = proxy->GetTypeInfoCount(&result.count);
    result.elapsedMs = GetTickCount() - start;
    proxy->Release();
  }
  result.rejected = gRejected;
  result.asked = gAsked;
  result.served = served.served;
  PostThreadMessageW(serverThread, WM_QUIT, 0, 0);
  server.join();
  return result;
}

// One apartment for the whole run: the filter, once registered, stays, so
// the test without it comes first.
class Apartment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override { CoUninitialize(); }
};
const auto* const kApartment = ::testing::AddGlobalTestEnvironment(new Apartment);

// Wine 8's COM asks the server's filter but carries out a call it answers
// "retry later" all the same ("retry call later not implemented"), so no
// rejection ever reaches the caller there.
bool ServerRejectionsIgnored() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
#define SKIP_WHERE_REJECTIONS_ARE_IGNORED()                                                                \
  if (ServerRejectionsIgnored()) {                                                                         \
    GTEST_SKIP() << "Wine carries out calls the server rejects (ole32: retry call later not implemented)"; \
  }

// The program's filter itself, as COM holds it: its answer to a rejected call.
DWORD RetryAnswer(DWORD elapsedMs, DWORD rejectType) {
  IMessageFilter* held = nullptr;
  if (FAILED(CoRegisterMessageFilter(nullptr, &held)) || held == nullptr) return 0xDEADu;
  const DWORD answer = held->RetryRejectedCall(nullptr, elapsedMs, rejectType);
  IMessageFilter* none = nullptr;
  CoRegisterMessageFilter(held, &none);
  held->Release();
  return answer;
}

TEST(MessageFilter, WithoutItARejectedCallFailsAtOnce) {
  ASSERT_FALSE(platform::MessageFilterRegistered());
  SKIP_WHERE_REJECTIONS_ARE_IGNORED();
  const CallResult call = CallAcrossApartments(1);
  EXPECT_EQ(call.hr, RPC_E_CALL_REJECTED);
  EXPECT_EQ(call.rejected, 1);
  EXPECT_EQ(call.served, 0);
}

TEST(MessageFilter, TheOneHourFilterRetriesARejectedCallUntilItIsServed) {
  platform::SetMessageFilterTimeout(3600000);
  ASSERT_TRUE(platform::MessageFilterRegistered());
  SKIP_WHERE_REJECTIONS_ARE_IGNORED();
  const CallResult call = CallAcrossApartments(3);
  EXPECT_EQ(call.hr, S_OK);
  EXPECT_EQ(call.count, 7u);
  EXPECT_EQ(call.rejected, 3);
  EXPECT_EQ(call.served, 1);
}

TEST(MessageFilter, RetriesABusyServerForAnHourAndNoLonger) {
  platform::SetMessageFilterTimeout(3600000);
  const DWORD cancel = static_cast<DWORD>(-1);
  struct Case {
    DWORD elapsedMs;
    DWORD rejectType;
    DWORD answer;
  };
  for (const Case& c : {Case{0, SERVERCALL_RETRYLATER, 100}, Case{3599999, SERVERCALL_RETRYLATER, 100},
                        Case{3600000, SERVERCALL_RETRYLATER, cancel}, Case{0, SERVERCALL_REJECTED, cancel}}) {
    EXPECT_EQ(RetryAnswer(c.elapsedMs, c.rejectType), c.answer) << c.elapsedMs << " ms, type " << c.rejectType;
  }
}

TEST(MessageFilter, ACallStillRejectedWhenTheTimeoutHasPassedIsCancelled) {
  SKIP_WHERE_REJECTIONS_ARE_IGNORED();
  platform::SetMessageFilterTimeout(300);
  const CallResult call = CallAcrossApartments(-1);
  platform::SetMessageFilterTimeout(3600000);
  EXPECT_EQ(call.hr, RPC_E_CALL_REJECTED);
  EXPECT_GE(call.rejected, 2);
  EXPECT_EQ(call.served, 0);
  EXPECT_GE(call.elapsedMs, 300u);
}

}  // namespace
