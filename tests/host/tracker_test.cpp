#include <gtest/gtest.h>

#include <memory>

#include "host/core/cls_active.h"
#include "host/core/m_msg.h"
#include "support/window/fake_window.h"

namespace {

using host::clsActive;
using host::clsMsg;
using platform::LongPtr;
using test_support::FakeWindow;
using test_support::MessageEntry;

// Logs the tracker's events into the same log the window procedures use,
// so the log shows what ran first.
class EventLog : public host::clsActiveEvents {
 public:
  explicit EventLog(std::vector<std::string>* log) : log_(log) {}
  void Activate() override {
    log_->push_back("Activate");
    if (onEvent) onEvent();
  }
  void DeActivate() override {
    log_->push_back("DeActivate");
    if (onEvent) onEvent();
  }
  std::function<void()> onEvent;

 private:
  std::vector<std::string>* log_;
};

class TrackerTest : public ::testing::Test {
 protected:
  // Declaration order matters: the log exists before the two objects that keep its address, and
  // the tracker, declared last, is destroyed first, while its event sink is still there.
  std::vector<std::string> log;
  FakeWindow window{&log};
  EventLog events{&log};
  std::unique_ptr<clsActive> tracker = std::make_unique<clsActive>(&events);
};

struct MessageCase {
  const char* name;
  std::uint32_t uMsg;
  std::uintptr_t wParam;
  const char* event;  // "" when none is raised
};

// The whole wParam decides, not its low word: 0x00010000 still expects Activate. The last four
// rows expect no event, even where wParam is 1.
const MessageCase kMessageCases[] = {
    {"activate_active", platform::kWmActivate, 1, "Activate"},
    {"activate_by_click", platform::kWmActivate, 2, "Activate"},
    {"activate_inactive", platform::kWmActivate, 0, "DeActivate"},
    {"activate_inactive_minimised_high_word_only", platform::kWmActivate, 0x00010000, "Activate"},
    {"activateapp_on", platform::kWmActivateApp, 1, "Activate"},
    {"activateapp_off", platform::kWmActivateApp, 0, "DeActivate"},
    {"paint", 0x000F, 0, ""},
    {"command_with_wparam", 0x0111, 1, ""},
    {"size_minimised", 0x0005, 1, ""},
    {"ncactivate_is_not_watched", 0x0086, 1, ""},
};

TEST_F(TrackerTest, EventComesFirstThenThePreviousProcedureGetsTheMessageUnchanged) {
  tracker->ActiveCheckStart(window.Handle());
  // Raised before each row, from 1001 up, so an answer left over from an earlier row can't pass
  // for this one's.
  LongPtr answer = 1000;
  for (const MessageCase& row : kMessageCases) {
    SCOPED_TRACE(row.name);
    log.clear();
    window.answer = ++answer;
    const LongPtr lParam = 0x5EED;
    EXPECT_EQ(platform::SendMessageA(window.Handle(), row.uMsg, row.wParam, lParam), answer);
    std::vector<std::string> expected;
    if (*row.event != '\0') expected.emplace_back(row.event);
    expected.push_back(MessageEntry("own", row.uMsg, row.wParam, lParam));
    EXPECT_EQ(log, expected);
  }
  tracker->ActiveCheckEnd();
}

TEST_F(TrackerTest, HookingPutsMsgWndProcInFrontAndKeepsTheTwoProperties) {
  tracker->ActiveCheckStart(window.Handle());
  EXPECT_EQ(tracker->TargetWnd, window.Handle());
  EXPECT_EQ(tracker->OrgProc, window.OwnProc());
  EXPECT_EQ(platform::GetWindowLongA(window.Handle(), platform::kGwlWndProc), platform::ProcAddress(&host::MsgWndProc));
  // The cast to clsMsg comes first because the property holds the base-class pointer, whose
  // address may differ from the object's.
  EXPECT_EQ(platform::GetPropA(window.Handle(), "MsgTarget"),
            reinterpret_cast<LongPtr>(static_cast<clsMsg*>(tracker.get())));
  EXPECT_EQ(platform::GetPropA(window.Handle(), "OrgWndProc"), window.OwnProc());
  tracker->ActiveCheckEnd();
}

TEST_F(TrackerTest, AfterTheEndThePreviousProcedureIsBackAndNoPropertyRemains) {
  tracker->ActiveCheckStart(window.Handle());
  tracker->ActiveCheckEnd();
  EXPECT_EQ(platform::GetWindowLongA(window.Handle(), platform::kGwlWndProc), window.OwnProc());
  EXPECT_EQ(platform::GetPropA(window.Handle(), "MsgTarget"), 0);
  EXPECT_EQ(platform::GetPropA(window.Handle(), "OrgWndProc"), 0);
  EXPECT_EQ(platform::PropCount(window.Handle()), 0);
  EXPECT_EQ(tracker->OrgProc, 0);

  // The object may go now; messages no longer pass through it.
  tracker.reset();
  log.clear();
  platform::SendMessageA(window.Handle(), platform::kWmActivate, 1, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"own(6,1,0)"}));
}

// A window procedure is a plain function with no state of its own, so the test hands it these
// through globals.
std::vector<std::string>* gSubclassLog = nullptr;
LongPtr gSubclassNext = 0;
LongPtr PLATFORM_CALLBACK SubclassProc(platform::WindowHandle w, std::uint32_t m, std::uintptr_t wp, LongPtr lp) {
  gSubclassLog->push_back(MessageEntry("subclass", m, wp, lp));
  return platform::CallWindowProcA(gSubclassNext, w, m, wp, lp);
}

TEST_F(TrackerTest, HandsOnToThePreviousProcedureNotTheWindowsOwn) {
  gSubclassLog = &log;
  // The old procedure returned here becomes the subclass's successor. Hooking afterwards gives the
  // chain tracker, SubclassProc, window's own.
  gSubclassNext =
      platform::SetWindowLongA(window.Handle(), platform::kGwlWndProc, platform::ProcAddress(&SubclassProc));
  tracker->ActiveCheckStart(window.Handle());
  window.answer = 9;
  EXPECT_EQ(platform::SendMessageA(window.Handle(), platform::kWmActivateApp, 1, 3), 9);
  EXPECT_EQ(log, (std::vector<std::string>{"Activate", "subclass(1c,1,3)", "own(1c,1,3)"}));
  tracker->ActiveCheckEnd();
  EXPECT_EQ(platform::GetWindowLongA(window.Handle(), platform::kGwlWndProc), platform::ProcAddress(&SubclassProc));
}

TEST_F(TrackerTest, WithoutMsgTargetTheMessageIsSwallowedWithZero) {
  tracker->ActiveCheckStart(window.Handle());
  // Without its target the hook passes nothing on: the window's 42 never comes back, and the empty
  // log shows its procedure wasn't reached.
  platform::RemovePropA(window.Handle(), "MsgTarget");
  window.answer = 42;
  EXPECT_EQ(platform::SendMessageA(window.Handle(), platform::kWmActivate, 1, 0), 0);
  EXPECT_TRUE(log.empty());
  tracker->ActiveCheckEnd();
}

TEST_F(TrackerTest, WithoutOrgWndProcTheNullProcedureAnswersZero) {
  tracker->ActiveCheckStart(window.Handle());
  platform::RemovePropA(window.Handle(), "OrgWndProc");
  window.answer = 42;
  EXPECT_EQ(platform::SendMessageA(window.Handle(), platform::kWmActivate, 1, 0), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"Activate"}));
  // OrgProc follows the property rather than a copy taken at the start: it reads 0 before any
  // unhooking.
  EXPECT_EQ(tracker->OrgProc, 0);
  // Unhooking then restores what the missing property held: nothing.
  tracker->ActiveCheckEnd();
#if defined(_WIN32)
  // user32 takes no null procedure: the replacement stays in place.
  EXPECT_EQ(platform::GetWindowLongA(window.Handle(), platform::kGwlWndProc), platform::ProcAddress(&host::MsgWndProc));
#else
  EXPECT_EQ(platform::GetWindowLongA(window.Handle(), platform::kGwlWndProc), 0);
#endif
  // Put back by hand, as ActiveCheckEnd had no procedure to restore.
  platform::SetWindowLongA(window.Handle(), platform::kGwlWndProc, window.OwnProc());
}

TEST_F(TrackerTest, NestedMessagesFromAnEventHandlerGoThroughTheHookToo) {
  tracker->ActiveCheckStart(window.Handle());
  bool nested = false;
  // The inner message raises DeActivate, which calls this handler again; the flag ends the
  // recursion there.
  events.onEvent = [&] {
    if (nested) return;
    nested = true;
    platform::SendMessageA(window.Handle(), platform::kWmActivateApp, 0, 0);
  };
  platform::SendMessageA(window.Handle(), platform::kWmActivate, 2, 0);
  // The inner message runs to its end inside the outer event, so own(1c,0,0) comes before the
  // outer message's own(6,2,0).
  EXPECT_EQ(log, (std::vector<std::string>{"Activate", "DeActivate", "own(1c,0,0)", "own(6,2,0)"}));
  tracker->ActiveCheckEnd();
}

}  // namespace
