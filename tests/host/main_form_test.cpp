#include "host/core/main_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <sstream>

#include "host/core/m_msg.h"
#include "support/window/fake_window.h"

namespace {

using host::Variant;
using test_support::FakeWindow;

// Turns a variant into log text. Strings are quoted, so the text "1" and the number 1 give
// different entries, and an unset value shows as Empty.
std::string Show(const Variant& value) {
  std::ostringstream out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out << "Empty";
        } else if constexpr (std::is_same_v<T, bool>) {
          out << (v ? "True" : "False");
        } else if constexpr (std::is_same_v<T, std::string>) {
          out << '"' << v << '"';
        } else {
          // Unary plus promotes narrow integers to int, so a character-sized type would print as a
          // number and not as a character.
          out << +v;
        }
      },
      value);
  return out.str();
}

std::string PropName(host::DispId id) {
  switch (id) {
    case host::kDispHostActive: return "HostActive";
    case host::kDispHostHeight: return "HostHeight";
    case host::kDispModalChildFlag: return "ModalChildFlag";
    case host::kDispModalDialogFlag: return "ModalDialogFlag";
    default: return "?";
  }
}

// Every fake writes into one log, so a test sees the order across them.
class FakeControl : public host::DispatchObject {
 public:
  explicit FakeControl(std::vector<std::string>* log) : log_(log) {}
  bool PutProperty(host::DispId id, const Variant& value) override {
    log_->push_back("put " + PropName(id) + "=" + Show(value));
    // The write is logged before it is refused, so a failed write still leaves its "put" entry in
    // the log.
    return id != refuseWrite;
  }
  bool GetProperty(host::DispId id, Variant& value) override {
    log_->push_back("get " + PropName(id));
    // Refused reads count too, which lets a test tell which read ended a sequence.
    ++reads;
    if (heights.empty()) return false;  // refused
    value = heights.front();
    heights.pop_front();
    return true;
  }
  // Last value written to each property.
  std::map<std::string, std::string> Values() const {
    // Replays the log from the front, so a later write to the same property replaces an earlier
    // one. "put ModalChildFlag=1" is cut after its four-character prefix and at the equals sign,
    // giving ModalChildFlag and 1. Clearing the log therefore also forgets these values.
    std::map<std::string, std::string> values;
    for (const std::string& entry : *log_) {
      if (entry.rfind("put ", 0) != 0) continue;
      const auto eq = entry.find('=');
      values[entry.substr(4, eq - 4)] = entry.substr(eq + 1);
    }
    return values;
  }
  std::deque<Variant> heights;  // answers to the reads, in order
  host::DispId refuseWrite = 0;
  int reads = 0;

 private:
  std::vector<std::string>* log_;
};

// Stands in for the program's surroundings. EndProgram and RaiseError only log and return, so the
// test process survives and anything the form did after them would show up in the log. Screen
// sizes are answered without an entry, which keeps expected logs free of queries.
class FakePlatform : public host::HostPlatform {
 public:
  explicit FakePlatform(std::vector<std::string>* log) : log_(log) {}
  bool EarlierInstanceRunning() override {
    log_->push_back("instance?");
    return earlier;
  }
  void ShowMessageBox(const std::string& text, const std::string& caption) override {
    log_->push_back("box \"" + text + "\" \"" + caption + "\"");
  }
  void EndProgram() override { log_->push_back("end"); }
  void RaiseError(const std::string&) override { log_->push_back("error"); }
  void SetMessageFilterTimeout(std::uint32_t ms) override { log_->push_back("timeout " + std::to_string(ms)); }
  float ScreenWidth() override { return screenWidth; }
  float ScreenHeight() override { return screenHeight; }
  void UnloadSplash() override { log_->push_back("unload splash"); }

  bool earlier = false;
  float screenWidth = 15360;
  float screenHeight = 11520;

 private:
  std::vector<std::string>* log_;
};

// Pairs plain size and state fields with a FakeWindow that supplies the handle, so window messages
// and the hooked procedure can be tested as well. Move logs no coordinates; tests read them from
// left and top.
class FakeFormWindow : public host::FormWindow {
 public:
  explicit FakeFormWindow(std::vector<std::string>* log) : log_(log), window_(nullptr) {}
  platform::WindowHandle Handle() override { return window_.Handle(); }
  float Width() override { return width; }
  float Height() override { return height; }
  void Move(float l, float t) override {
    left = l;
    top = t;
    log_->push_back("move");
  }
  void SetHeight(float h) override {
    height = h;
    // The cast drops any fraction, so entries read like "height 2400".
    log_->push_back("height " + std::to_string(static_cast<int>(h)));
  }
  bool Minimized() override { return minimized; }
  bool Active() override { return active; }
  FakeWindow& Window() { return window_; }

  float width = 6330;
  float height = 1095;
  // Left and top start at -1, so a test can tell that Move was never called.
  float left = -1;
  float top = -1;
  bool minimized = false;
  bool active = true;

 private:
  std::vector<std::string>* log_;
  FakeWindow window_;
};

class MainFormTest : public ::testing::Test {
 protected:
  // The form works on the fixture's own fakes, so a test can change them after construction and
  // the form sees the change. Form_Load is left to the caller because some tests expect it to
  // fail.
  std::unique_ptr<host::MainForm> Form(const std::string& commandText) {
    return std::make_unique<host::MainForm>(window, control, platform, commandText);
  }
  // True while the window's procedure is the host's message procedure, which is the case between a
  // successful load and the unload.
  bool Hooked() {
    return platform::GetWindowLongA(window.Handle(), platform::kGwlWndProc) == platform::ProcAddress(&host::MsgWndProc);
  }

  // Declared before the fakes, which keep pointers to it, so it is destroyed after them.
  std::vector<std::string> log;
  FakeControl control{&log};
  FakePlatform platform{&log};
  FakeFormWindow window{&log};
};

TEST_F(MainFormTest, LoadRunsItsStepsInOrder) {
  auto form = Form("/ModelessDialogs");
  ASSERT_TRUE(form->Form_Load());
  // The whole log is compared, so an extra, missing or reordered step fails. The dialog flag is
  // written twice: first its default of 1, then 0 once the switch has been read.
  EXPECT_EQ(log, (std::vector<std::string>{"instance?", "timeout 3600000", "move", "put ModalChildFlag=0",
                                           "put ModalDialogFlag=1", "put ModalDialogFlag=0", "unload splash"}));
  EXPECT_TRUE(Hooked());
  ASSERT_NE(form->cActive, nullptr);
  EXPECT_EQ(form->cActive->TargetWnd, window.Handle());
  EXPECT_EQ(form->LastHeight, 1095);
  form->Form_Unload();
}

struct SwitchCase {
  const char* name;
  const char* args;
  const char* modalChild;
  const char* modalDialog;
};

// The text is split at slashes and each piece must match exactly, including case and blanks. In
// "/ModalChildren /ModelessDialogs" the first piece keeps its trailing blank and matches nothing,
// so the child flag stays 0, while the second piece turns the dialog flag to 0. With no known
// switch the flags end as 0 and 1.
const SwitchCase kSwitchCases[] = {
    {"empty", "", "0", "1"},
    {"both", "/ModalChildren/ModelessDialogs", "1", "0"},
    {"blank_ends_piece", "/ModalChildren /ModelessDialogs", "0", "0"},
    {"case_matters", "/modalchildren", "0", "1"},
    {"modal_dialogs_sets_child_flag", "/ModalDialogs", "1", "1"},
    {"repeated", "/ModelessDialogs/ModelessDialogs/ModalChildren/ModalChildren", "1", "0"},
    {"text_before_first_slash_is_a_piece", "ModalChildren", "1", "1"},
    {"leading_blank_spoils_piece", "/ ModalChildren", "0", "1"},
    {"trailing_slash", "/ModelessDialogs/", "0", "0"},
    {"unknown_pieces_ignored", "/Fast/ModalChildren/x", "1", "1"},
};

TEST_F(MainFormTest, SwitchesSetTheModalFlags) {
  for (const SwitchCase& row : kSwitchCases) {
    SCOPED_TRACE(row.name);
    // Values() reads the shared log, so writes left from the previous row would otherwise count
    // for this one.
    log.clear();
    auto form = Form(row.args);
    ASSERT_TRUE(form->Form_Load());
    const auto values = control.Values();
    // at() throws if the property was never written, so a load that skipped a default fails here
    // as well.
    EXPECT_EQ(values.at("ModalChildFlag"), row.modalChild);
    EXPECT_EQ(values.at("ModalDialogFlag"), row.modalDialog);
    // Loading alone must not report the window as active or inactive; that waits for an activation
    // or resize.
    EXPECT_EQ(values.count("HostActive"), 0u);
    form->Form_Unload();
  }
}

struct PositionCase {
  const char* name;
  float screenWidth, screenHeight, windowWidth, windowHeight;
  float left, top;
};

// Left is the spare width divided by 18, and top the spare height divided by 24. For the large
// screen that is (19290 - 6330) / 18 = 720 and (11520 - 1440) / 24 = 420. On screens less than
// 7300 high the top is fixed at 10, so 7299 gives 10 while 7300 with a height of 1060 gives 6240 /
// 24 = 260.
const PositionCase kPositionCases[] = {
    {"screen_7200_high_gives_top_10", 15330, 7200, 6330, 1095, 500, 10},
    {"screen_7299_high_gives_top_10", 15330, 7299, 6330, 1095, 500, 10},
    {"screen_exactly_7300_high", 15330, 7300, 6330, 1060, 500, 260},
    {"large_screen", 19290, 11520, 6330, 1440, 720, 420},
    {"fractional_results_in_single_precision", 9600, 9000, 6330, 1095, 181.666672f, 329.375f},
};

TEST_F(MainFormTest, PositionsTheWindowNearTheTopLeft) {
  for (const PositionCase& row : kPositionCases) {
    SCOPED_TRACE(row.name);
    platform.screenWidth = row.screenWidth;
    platform.screenHeight = row.screenHeight;
    window.width = row.windowWidth;
    window.height = row.windowHeight;
    auto form = Form("");
    ASSERT_TRUE(form->Form_Load());
    EXPECT_FLOAT_EQ(window.left, row.left);
    EXPECT_FLOAT_EQ(window.top, row.top);
    // Loading moves the window but must leave its size alone.
    EXPECT_EQ(window.width, row.windowWidth);
    EXPECT_EQ(window.height, row.windowHeight);
    form->Form_Unload();
  }
}

TEST_F(MainFormTest, LastHeightRoundsTheOuterHeightHalvesToEven) {
  // Exact halves go to the even neighbour: 1604.5 becomes 1604 and 1605.5 becomes 1606. Rounding
  // halves up would give 1605 for the first.
  const std::pair<float, int> cases[] = {{1095.0f, 1095}, {1604.5f, 1604}, {1605.5f, 1606}, {1605.4f, 1605}};
  for (const auto& [height, expected] : cases) {
    SCOPED_TRACE(height);
    window.height = height;
    auto form = Form("");
    ASSERT_TRUE(form->Form_Load());
    EXPECT_EQ(form->LastHeight, expected);
    form->Form_Unload();
  }
}

TEST_F(MainFormTest, SecondInstanceShowsTheBoxAndEndsWithoutFurtherSteps) {
  platform.earlier = true;
  auto form = Form("/ModalChildren");
  EXPECT_FALSE(form->Form_Load());
  // The log ends at "end", so no timeout, move or property write follows once an earlier instance
  // is found.
  EXPECT_EQ(log,
            (std::vector<std::string>{
                "instance?", "box \"The Orvel Control program is already running.\" \"Quorin Orvel Control\"", "end"}));
  EXPECT_FALSE(Hooked());
  EXPECT_EQ(platform::PropCount(window.Handle()), 0);
  EXPECT_EQ(form->cActive, nullptr);
  EXPECT_EQ(window.left, -1);
}

TEST_F(MainFormTest, ARefusedWriteDuringLoadStopsTheProgramThere) {
  const std::pair<const char*, host::DispId> cases[] = {{"ModalChildFlag", host::kDispModalChildFlag},
                                                        {"ModalDialogFlag", host::kDispModalDialogFlag}};
  for (const auto& [name, id] : cases) {
    SCOPED_TRACE(name);
    log.clear();
    control.refuseWrite = id;
    auto form = Form("/ModalChildren");
    EXPECT_FALSE(form->Form_Load());
    // The error must be the last entry: after a refused write the load does nothing more, so the
    // splash is not unloaded and the window is not hooked.
    EXPECT_EQ(log.back(), "error");
    EXPECT_EQ(std::count(log.begin(), log.end(), "error"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "unload splash"), 0);
    EXPECT_FALSE(Hooked());
  }
}

TEST_F(MainFormTest, ActivationWritesHostActiveAtOnce) {
  auto form = Form("");
  ASSERT_TRUE(form->Form_Load());
  struct Step {
    const char* name;
    std::function<void()> act;
    const char* written;
  };
  // The steps share the window's state and must run in this order: "restore" undoes what
  // "minimise" set, and the last step gives back the focus that the one before it took away. The
  // tracker steps go through the hooked procedure by message, the others call the form directly.
  const Step steps[] = {
      {"tracker_activate", [&] { platform::SendMessageA(window.Handle(), platform::kWmActivate, 1, 0); }, "True"},
      {"tracker_deactivate", [&] { platform::SendMessageA(window.Handle(), platform::kWmActivate, 0, 0); }, "False"},
      {"tracker_app_on", [&] { platform::SendMessageA(window.Handle(), platform::kWmActivateApp, 1, 0); }, "True"},
      {"tracker_app_off", [&] { platform::SendMessageA(window.Handle(), platform::kWmActivateApp, 0, 0); }, "False"},
      {"form_activate", [&] { form->Form_Activate(); }, "True"},
      {"form_deactivate", [&] { form->Form_Deactivate(); }, "False"},
      {"minimise",
       [&] {
         window.minimized = true;
         form->Form_Resize();
       },
       "False"},
      {"restore",
       [&] {
         window.minimized = false;
         form->Form_Resize();
       },
       "True"},
      // Shown or resized without the focus: not active, whatever the size.
      {"resize_without_focus",
       [&] {
         window.active = false;
         form->Form_Resize();
       },
       "False"},
      {"resize_with_focus",
       [&] {
         window.active = true;
         form->Form_Resize();
       },
       "True"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    log.clear();
    step.act();
    // Exactly one entry is allowed, so each step must write at once and must not write twice.
    EXPECT_EQ(log, std::vector<std::string>{std::string("put HostActive=") + step.written});
  }
  // The window's own procedure still gets the activation messages.
  window.Window().calls = 0;
  // A WM_ACTIVATE parameter of 2 means activation by a mouse click. The call count must rise by
  // one, showing that the hook passes the message on.
  platform::SendMessageA(window.Handle(), platform::kWmActivate, 2, 0);
  EXPECT_EQ(window.Window().calls, 1);
  form->Form_Unload();
}

struct HeightCase {
  const char* name;
  std::vector<Variant> answers;  // what successive reads answer; a read past the end is refused
  int reads;
  int lastHeight;
  const char* setHeight;  // "" when the window stays untouched
};

// A height change uses up to three separate reads. The first is compared with LastHeight and ends
// the work if equal, the second becomes LastHeight, and the third sets the window's height.
// Answers of 2400, 2000 and 1800 therefore leave LastHeight at 2000 and the window at 1800. A
// refused or unconvertible read stops the sequence there, so a refused third read leaves
// LastHeight changed but the window as it was.
const HeightCase kHeightCases[] = {
    {"equal_reads_once", {Variant(std::int16_t{1095})}, 1, 1095, ""},
    {"equal_after_rounding", {Variant(1095.4)}, 1, 1095, ""},
    {"new_height",
     {Variant(std::int16_t{2400}), Variant(std::int16_t{2400}), Variant(std::int16_t{2400})},
     3,
     2400,
     "height 2400"},
    {"each_read_taken_as_it_comes",
     {Variant(std::int16_t{2400}), Variant(std::int16_t{2000}), Variant(1800.0)},
     3,
     2000,
     "height 1800"},
    {"first_read_refused", {}, 1, 1095, ""},
    {"second_read_refused", {Variant(std::int16_t{2400})}, 2, 1095, ""},
    {"third_read_refused", {Variant(std::int16_t{2400}), Variant(std::int16_t{2400})}, 3, 2400, ""},
    {"first_value_beyond_16_bits", {Variant(std::int32_t{40000})}, 1, 1095, ""},
    {"second_value_beyond_16_bits", {Variant(std::int16_t{2400}), Variant(std::int32_t{-40000})}, 2, 1095, ""},
    {"text_not_a_number", {Variant(std::string("tall"))}, 1, 1095, ""},
    {"text_number",
     {Variant(std::string("1500")), Variant(std::string(" 1500 ")), Variant(std::string("1500"))},
     3,
     1500,
     "height 1500"},
};

TEST_F(MainFormTest, HeightChangedFollowsTheControlOrEndsQuietly) {
  for (const HeightCase& row : kHeightCases) {
    SCOPED_TRACE(row.name);
    // An earlier row may have resized the window, and Form_Load takes LastHeight from it, so each
    // row must start from 1095 again.
    window.height = 1095;
    auto form = Form("");
    ASSERT_TRUE(form->Form_Load());
    // Loading logs a "move" of its own, which would upset the count of moves below.
    log.clear();
    control.reads = 0;
    control.heights.assign(row.answers.begin(), row.answers.end());
    form->FireEvent(host::kEventHeightChanged);
    EXPECT_EQ(control.reads, row.reads);
    EXPECT_EQ(form->LastHeight, row.lastHeight);
    const bool resized = std::count(log.begin(), log.end(), std::string(row.setHeight)) == 1;
    // Rows that expect no resize check the height itself, since an empty string has no log entry
    // to look for.
    EXPECT_TRUE(*row.setHeight == '\0' ? window.height == 1095.0f : resized);
    EXPECT_EQ(std::count(log.begin(), log.end(), "error"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "move"), 0);
    form->Form_Unload();
  }
}

TEST_F(MainFormTest, AFrameChangeMakesTheNewOuterHeightTheLastHeight) {
  window.height = 1095;  // no frame known at load
  auto form = Form("");
  ASSERT_TRUE(form->Form_Load());
  ASSERT_EQ(form->LastHeight, 1095);
  window.height = 1410;  // the window manager drew its frame
  log.clear();
  // Takes over the window's present outer height as LastHeight without asking the control, which
  // is why the log stays empty.
  form->FrameChanged();
  EXPECT_EQ(form->LastHeight, 1410);
  EXPECT_TRUE(log.empty());  // nothing moved, nothing written
  // The control asking for the height the window has now changes nothing.
  control.heights = {Variant(std::int16_t{1410})};
  form->FireEvent(host::kEventHeightChanged);
  // One read is enough: 1410 equals the LastHeight that the frame change stored, so the sequence
  // ends at the comparison.
  EXPECT_EQ(control.reads, 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "height 1410"), 0);
  form->Form_Unload();
}

TEST_F(MainFormTest, OtherControlEventsAreIgnored) {
  auto form = Form("");
  ASSERT_TRUE(form->Form_Load());
  log.clear();
  control.heights = {Variant(std::int16_t{2400})};
  // Reads are logged too, so an empty log shows that these events do not even ask for the height,
  // although an answer is waiting.
  for (int index : {0, 8, 10}) form->FireEvent(index);
  EXPECT_TRUE(log.empty());
  form->Form_Unload();
}

TEST_F(MainFormTest, ClosingUnhooksAndReleasesTheTracker) {
  auto form = Form("");
  ASSERT_TRUE(form->Form_Load());
  form->Form_Unload();
  EXPECT_EQ(form->cActive, nullptr);
  // The original procedure must be back and no window property left behind, or later messages
  // would still reach the form's hook.
  EXPECT_EQ(platform::GetWindowLongA(window.Handle(), platform::kGwlWndProc), window.Window().OwnProc());
  EXPECT_EQ(platform::PropCount(window.Handle()), 0);
  // With the tracker gone, activation reaches only the window itself.
  log.clear();
  platform::SendMessageA(window.Handle(), platform::kWmActivate, 1, 0);
  EXPECT_TRUE(log.empty());
  form->Form_Unload();  // a second close finds nothing to undo
}

TEST(VersionText, PlainDecimalsWithoutLeadingZeros) {
  EXPECT_EQ(host::VersionText(2, 36, 88), "2.36.88");
  EXPECT_EQ(host::VersionText(2, 0, 7), "2.0.7");
}

// The result field counts only when converts is true; otherwise the test expects the output to
// keep its earlier value.
struct ConversionCase {
  const char* name;
  Variant value;
  bool converts;
  std::int16_t result;
};

TEST(Dispatch, ToInt16FollowsAutomationRules) {
  // Rounding comes before the range check: 32767.5 rounds to the even 32768, which no longer fits
  // in 16 bits, so it fails. Blanks around a number are accepted, but trailing letters and empty
  // text are not, while an unset variant converts to 0.
  const ConversionCase cases[] = {
      {"empty_is_zero", Variant(), true, 0},
      {"true_is_minus_one", Variant(true), true, -1},
      {"int32_in_range", Variant(std::int32_t{-32768}), true, -32768},
      {"int32_too_large", Variant(std::int32_t{32768}), false, 0},
      {"double_half_to_even_down", Variant(2.5), true, 2},
      {"double_half_to_even_up", Variant(3.5), true, 4},
      {"double_rounds_past_range", Variant(32767.5), false, 0},
      {"double_nan", Variant(std::nan("")), false, 0},
      {"text_with_blanks", Variant(std::string(" 12 ")), true, 12},
      {"text_with_junk", Variant(std::string("12px")), false, 0},
      {"empty_text", Variant(std::string("")), false, 0},
  };
  for (const ConversionCase& row : cases) {
    SCOPED_TRACE(row.name);
    // Seven is not the result of any row, so a failed conversion that wrote to the output would be
    // noticed.
    std::int16_t out = 7;
    EXPECT_EQ(host::ToInt16(row.value, out), row.converts);
    EXPECT_EQ(out, row.converts ? row.result : std::int16_t{7});
  }
}

}  // namespace
