#include "host/platform/window_procs.h"

#include <gtest/gtest.h>

#include "support/window/fake_window.h"

namespace {

using test_support::FakeWindow;
using test_support::MessageEntry;

std::vector<std::string>* gMiddleLog = nullptr;
platform::LongPtr PLATFORM_CALLBACK MiddleProc(platform::WindowHandle, std::uint32_t m, std::uintptr_t wp,
                                               platform::LongPtr lp) {
  gMiddleLog->push_back(MessageEntry("middle", m, wp, lp));
  return 77;
}

TEST(WindowProcs, ExchangingTheProcedureYieldsThePreviousOneAndRedirectsMessages) {
  std::vector<std::string> log;
  gMiddleLog = &log;
  FakeWindow window(&log);
  window.answer = 5;
  EXPECT_EQ(platform::SendMessageA(window.Handle(), 0x10, 1, 2), 5);

  const platform::LongPtr previous =
      platform::SetWindowLongA(window.Handle(), platform::kGwlWndProc, platform::ProcAddress(&MiddleProc));
  EXPECT_EQ(previous, window.OwnProc());
  EXPECT_EQ(platform::SendMessageA(window.Handle(), 0x11, 3, 4), 77);
  EXPECT_EQ(platform::SetWindowLongA(window.Handle(), platform::kGwlWndProc, previous),
            platform::ProcAddress(&MiddleProc));
  EXPECT_EQ(platform::SendMessageA(window.Handle(), 0x12, 5, 6), 5);
  EXPECT_EQ(log, (std::vector<std::string>{"own(10,1,2)", "middle(11,3,4)", "own(12,5,6)"}));
}

TEST(WindowProcs, NullProcedureAndUnknownWindowsYieldZero) {
  EXPECT_EQ(platform::CallWindowProcA(0, 1, platform::kWmActivate, 1, 0), 0);
  const platform::WindowHandle gone = [] {
    FakeWindow window(nullptr);
    return window.Handle();
  }();
  EXPECT_EQ(platform::SetWindowLongA(gone, platform::kGwlWndProc, 123), 0);
  EXPECT_EQ(platform::SendMessageA(gone, 0x10, 0, 0), 0);
  EXPECT_FALSE(platform::SetPropA(gone, "P", 1));
  EXPECT_EQ(platform::GetPropA(gone, "P"), 0);
}

TEST(WindowProcs, OnlyTheProcedureIndexIsExchanged) {
  FakeWindow window(nullptr);
  EXPECT_EQ(platform::SetWindowLongA(window.Handle(), -16, 123), 0);
  EXPECT_EQ(platform::GetWindowLongA(window.Handle(), platform::kGwlWndProc), window.OwnProc());
}

TEST(WindowProcs, PropertiesAreNamedPerWindowAndAbsentOnesReadZero) {
  FakeWindow first(nullptr);
  FakeWindow second(nullptr);
  EXPECT_EQ(platform::GetPropA(first.Handle(), "MsgTarget"), 0);
  ASSERT_TRUE(platform::SetPropA(first.Handle(), "MsgTarget", 0x1234));
  ASSERT_TRUE(platform::SetPropA(first.Handle(), "MsgTarget", 0x5678));  // replaces
  EXPECT_EQ(platform::GetPropA(first.Handle(), "MsgTarget"), 0x5678);
#if defined(_WIN32)
  // Property names are atoms there, whose case does not count.
  EXPECT_EQ(platform::GetPropA(first.Handle(), "msgtarget"), 0x5678);
#else
  EXPECT_EQ(platform::GetPropA(first.Handle(), "msgtarget"), 0);
#endif
  EXPECT_EQ(platform::GetPropA(second.Handle(), "MsgTarget"), 0);
  EXPECT_EQ(platform::PropCount(first.Handle()), 1);
  EXPECT_EQ(platform::RemovePropA(first.Handle(), "MsgTarget"), 0x5678);
  EXPECT_EQ(platform::RemovePropA(first.Handle(), "MsgTarget"), 0);
  EXPECT_EQ(platform::PropCount(first.Handle()), 0);
}

}  // namespace
