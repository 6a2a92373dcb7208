#pragma once

// A window registered with the window-procedure layer whose own procedure
// writes every message it receives into a shared log and answers `answer`.

#include <cstdint>
#include <string>
#include <vector>

#include "host/platform/window_procs.h"

namespace test_support {

class FakeWindow {
 public:
  explicit FakeWindow(std::vector<std::string>* log, std::string name = "own");
  FakeWindow(const FakeWindow&) = delete;
  FakeWindow& operator=(const FakeWindow&) = delete;
  ~FakeWindow();

  platform::WindowHandle Handle() const { return handle_; }
  platform::LongPtr OwnProc() const;

  platform::LongPtr answer = 0;
  int calls = 0;

 private:
  static platform::LongPtr PLATFORM_CALLBACK OwnWndProc(platform::WindowHandle hWnd, std::uint32_t uMsg,
                                                        std::uintptr_t wParam, platform::LongPtr lParam);
  platform::WindowHandle handle_;
  std::vector<std::string>* log_;
  std::string name_;
};

// How a procedure logs a message: "<name>(msg,wParam,lParam)" in hex.
std::string MessageEntry(const std::string& name, std::uint32_t uMsg, std::uintptr_t wParam, platform::LongPtr lParam);

}  // namespace test_support
