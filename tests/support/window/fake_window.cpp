#include "support/window/fake_window.h"

#include <cstdio>
#include <map>

namespace test_support {
namespace {
std::map<platform::WindowHandle, FakeWindow*>& Fakes() {
  static std::map<platform::WindowHandle, FakeWindow*> fakes;
  return fakes;
}
}  // namespace

FakeWindow::FakeWindow(std::vector<std::string>* log, std::string name)
    : handle_(platform::CreateWindowEntry(&OwnWndProc)), log_(log), name_(std::move(name)) {
  Fakes()[handle_] = this;
}

FakeWindow::~FakeWindow() {
  // Forgotten first: the messages a real window gets while it is destroyed
  // (WM_DESTROY, WM_NCDESTROY) belong to no test.
  Fakes().erase(handle_);
  platform::DestroyWindowEntry(handle_);
}

platform::LongPtr FakeWindow::OwnProc() const { return platform::ProcAddress(&OwnWndProc); }

platform::LongPtr PLATFORM_CALLBACK FakeWindow::OwnWndProc(platform::WindowHandle hWnd, std::uint32_t uMsg,
                                                           std::uintptr_t wParam, platform::LongPtr lParam) {
  // Never throw here: an exception cannot pass through the system's frames
  // that called this procedure.
  const auto found = Fakes().find(hWnd);
  if (found == Fakes().end()) return 0;
  FakeWindow* self = found->second;
  ++self->calls;
  if (self->log_ != nullptr) self->log_->push_back(MessageEntry(self->name_, uMsg, wParam, lParam));
  return self->answer;
}

std::string MessageEntry(const std::string& name, std::uint32_t uMsg, std::uintptr_t wParam, platform::LongPtr lParam) {
  // The name is joined outside this buffer, so its length has no limit here.
  char text[96];
  std::snprintf(text, sizeof text, "(%x,%jx,%jx)", uMsg, static_cast<std::uintmax_t>(wParam),
                static_cast<std::uintmax_t>(lParam));
  return name + text;
}

}  // namespace test_support
