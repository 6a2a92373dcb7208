// Brisvane on a real X server with a window manager (scripts/test/x11_tests.sh
// starts Xvfb and openbox and sets DISPLAY), driven as a user would drive it:
// xdotool, wmctrl, another program taking the focus, signals. What the
// program told its control is read from the stand-in control's write log.
// Every wait polls a condition with a bound; nothing relies on a fixed delay.

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/core/m_msg.h"
#include "host/platform/window_procs.h"
#include "host/qt/brisvane_app.h"
#include "host/qt/main_form_window.h"
#include "support/private_folder.h"

extern char** environ;

namespace {

constexpr int kWaitMs = 20000;

bool WaitFor(const std::function<bool()>& condition, int ms = kWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Standard output of a shell command, trailing line feeds removed.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using test_support::PrivateFolder;

// A child process; killed and reaped if the test leaves it running.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& errFile = {},
        int pipeToFd3 = -1) {
    // `env` wins over the inherited environment.
    std::vector<std::string> envText = env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('=') + 1);
      bool overridden = false;
      for (const std::string& mine : env) overridden = overridden || mine.rfind(key, 0) == 0;
      if (!overridden) envText.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = args;
    std::vector<char*> argv;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.empty() ? "/dev/null" : errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (pipeToFd3 >= 0) posix_spawn_file_actions_adddup2(&actions, pipeToFd3, 3);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  bool Running() {
    if (ended_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    ended_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // The exit status (128 + signal when killed); -1 when it did not end in time.
  int Wait(int ms = kWaitMs) {
    return WaitFor([&] { return !Running(); }, ms) ? status_ : -1;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

// The one visible window whose title is exactly `title`, as a decimal id; "" if none or several.
std::string WindowByTitle(const std::string& title) {
  const auto ids = Lines(Shell("xdotool search --onlyvisible --name '^" + title + "$'"));
  return ids.size() == 1 ? ids.front() : std::string();
}

std::string ActiveWindow() { return Shell("xdotool getactivewindow"); }

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// Position and size of a window on the root ("-root" for the root), from
// xwininfo; `display` chooses another display than the tests' own.
Geometry WindowGeometry(const std::string& id, const std::string& display = {}) {
  Geometry g;
  const std::string prefix = display.empty() ? "" : "DISPLAY=" + display + " ";
  for (const std::string& line : Lines(Shell(prefix + "xwininfo " + (id == "-root" ? id : "-id " + id)))) {
    int value = 0;
    if (std::sscanf(line.c_str(), " Absolute upper-left X: %d", &value) == 1) g.x = value;
    if (std::sscanf(line.c_str(), " Absolute upper-left Y: %d", &value) == 1) g.y = value;
    if (std::sscanf(line.c_str(), " Width: %d", &value) == 1) g.width = value;
    if (std::sscanf(line.c_str(), " Height: %d", &value) == 1) g.height = value;
  }
  return g;
}

struct Extents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

Extents FrameExtents(const std::string& id) {
  Extents e;
  const std::string text = Shell("xprop -id " + id + " _NET_FRAME_EXTENTS");
  std::sscanf(text.c_str(), "_NET_FRAME_EXTENTS(CARDINAL) = %d, %d, %d, %d", &e.left, &e.right, &e.top, &e.bottom);
  return e;
}

bool WindowManagerRunning() {
  return Shell("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
}

// The HostActive values the control was given, in order.
std::vector<std::string> HostActiveWrites(const std::string& log) {
  std::vector<std::string> writes;
  for (const std::string& line : Lines(ReadFile(log))) {
    if (line.rfind("HostActive=", 0) == 0) writes.push_back(line.substr(11));
  }
  return writes;
}

// The colour of one pixel of a window's picture, as ImageMagick names it.
std::string Pixel(const std::string& png, int x, int y) {
  return Shell("convert " + png + " -format '%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]' info:");
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server: run scripts/test/x11_tests.sh";
    ASSERT_TRUE(WindowManagerRunning()) << "needs a window manager: run scripts/test/x11_tests.sh";
  }

  std::vector<std::string> Env() const {
    return {"XDG_RUNTIME_DIR=" + session.Path(), "QT_QPA_PLATFORM=xcb", "ORVEL_LAUNCHER_LOG=" + log};
  }

  PrivateFolder session;
  std::string log = session.Path() + "/control.log";
};

TEST_F(Desktop, ActiveAtStartFocusStolenAndGivenBackThenClosedByTheWindowManager) {
  Child program({BRISVANE_EXE}, Env());
  ASSERT_GT(program.Pid(), 0);
  std::string main;
  ASSERT_TRUE(WaitFor([&] { return !(main = WindowByTitle("Orvel Control")).empty(); }));

  // Really active, and the control told so last.
  ASSERT_TRUE(WaitFor([&] { return ActiveWindow() == main; })) << ActiveWindow();
  EXPECT_EQ(Shell("xdotool getwindowfocus"), main);
  ASSERT_TRUE(WaitFor([&] { return !HostActiveWrites(log).empty() && HostActiveWrites(log).back() == "True"; }));
  const std::size_t before = HostActiveWrites(log).size();

  // Another program takes the focus: the window and the application lose it.
  Child thief({"xmessage", "-name", "thief", "-title", "thief", "thief"}, {});
  std::string other;
  ASSERT_TRUE(WaitFor([&] { return !(other = WindowByTitle("thief")).empty(); }));
  Shell("xdotool windowactivate --sync " + other);
  ASSERT_TRUE(WaitFor([&] { return ActiveWindow() == other && HostActiveWrites(log).size() >= before + 2; }));

  // Given back.
  Shell("xdotool windowactivate --sync " + main);
  ASSERT_TRUE(WaitFor([&] { return ActiveWindow() == main && HostActiveWrites(log).size() >= before + 4; }));

  // The window manager's close request ends the program the ordinary way.
  Shell("wmctrl -i -c " + main);
  EXPECT_EQ(program.Wait(), 0);
  const std::vector<std::string> writes = HostActiveWrites(log);
  const std::vector<std::string> since(writes.begin() + static_cast<std::ptrdiff_t>(before), writes.end());
  // Two writes each way: the window's activation and the application's.
  EXPECT_EQ(since, (std::vector<std::string>{"False", "False", "True", "True"}));
}

TEST_F(Desktop, PlacedByItsOuterSizeAndMoreThenLessReturnsToTheSameSize) {
  Child program({BRISVANE_EXE}, Env());
  std::string main;
  ASSERT_TRUE(WaitFor([&] { return !(main = WindowByTitle("Orvel Control")).empty(); }));
  ASSERT_TRUE(WaitFor([&] { return FrameExtents(main).top > 0; }));
  const Extents frame = FrameExtents(main);
  const Geometry start = WindowGeometry(main);
  EXPECT_EQ(start.width, 422);
  EXPECT_EQ(start.height, 73);

  // The frame's corner sits where the load put it, from the outer size:
  // (screen - window) / 18 across, / 24 down, in twips.
  const Geometry root = WindowGeometry("-root");
  const float outerWidth = static_cast<float>((start.width + frame.left + frame.right) * 15);
  const float outerHeight = static_cast<float>((start.height + frame.top + frame.bottom) * 15);
  const float left = (static_cast<float>(root.width * 15) - outerWidth) / 18.0f;
  const float top = (static_cast<float>(root.height * 15) - outerHeight) / 24.0f;
  EXPECT_EQ(start.x - frame.left, std::lround(left / 15.0f));
  EXPECT_EQ(start.y - frame.top, std::lround(top / 15.0f));

  auto clickMore = [&] { Shell("xdotool mousemove --window " + main + " 410 14 click 1"); };
  clickMore();
  ASSERT_TRUE(WaitFor([&] { return WindowGeometry(main).height == 160; })) << WindowGeometry(main).height;
  EXPECT_EQ(WindowGeometry(main).width, 422);
  clickMore();
  ASSERT_TRUE(WaitFor([&] { return WindowGeometry(main).height == 73; })) << WindowGeometry(main).height;
  const Geometry end = WindowGeometry(main);
  EXPECT_EQ(end.x, start.x);
  EXPECT_EQ(end.y, start.y);
  EXPECT_EQ(end.width, start.width);
  const Extents after = FrameExtents(main);
  EXPECT_EQ(after.top + after.bottom, frame.top + frame.bottom);  // same outer size too

  kill(program.Pid(), SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

TEST_F(Desktop, SecondStartBoxFoundByTitleClosedByTheWindowManagerSplashBorderedWithoutTitle) {
  Child first({BRISVANE_EXE}, Env());
  ASSERT_TRUE(WaitFor([&] { return !WindowByTitle("Orvel Control").empty(); }));
  Child second({BRISVANE_EXE}, Env());

  // The box is the one window with the application title: not the splash.
  std::string box;
  ASSERT_TRUE(WaitFor([&] { return !(box = WindowByTitle("Quorin Orvel Control")).empty(); }));
  EXPECT_EQ(Shell("xdotool getwindowpid " + box), std::to_string(second.Pid()));
  std::string splash;
  for (const std::string& id : Lines(Shell("xdotool search --onlyvisible --pid " + std::to_string(second.Pid())))) {
    const Geometry g = WindowGeometry(id);
    if (id != box && g.width == 357 && g.height == 137) splash = id;
  }
  ASSERT_FALSE(splash.empty());
  EXPECT_NE(Shell("xprop -id " + splash + " WM_NAME").find("not found"), std::string::npos);
  EXPECT_NE(Shell("xprop -id " + splash + " _NET_WM_NAME").find("not found"), std::string::npos);

  // The border, as painted on the screen, once the box is out of its way:
  // light on the left edge, dark on the right, neither the face colour.
  Shell("xdotool windowmove --sync " + box + " 0 0");
  const std::string png = session.Path() + "/splash.png";
  std::string leftEdge, rightEdge, face;
  const bool bordered = WaitFor([&] {
    Shell("import -window " + splash + " " + png);
    leftEdge = Pixel(png, 0, 120);
    rightEdge = Pixel(png, 356, 120);
    face = Pixel(png, 200, 134);
    return !face.empty() && leftEdge != face && rightEdge != face && leftEdge != rightEdge;
  });
  EXPECT_TRUE(bordered) << leftEdge << " " << rightEdge << " " << face;

  // The window manager's close request dismisses the box; the second start ends.
  Shell("wmctrl -i -c " + box);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_TRUE(first.Running());
  EXPECT_FALSE(WindowByTitle("Orvel Control").empty());

  // The terminal or session hanging up closes the first the ordinary way.
  kill(first.Pid(), SIGHUP);
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(Desktop, WithoutWindowManagerActiveAtStartAndALostDisplayEndsCleanly) {
  // A display of its own, without a window manager, to take away.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Child server({"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"}, {}, {}, fds[1]);
  close(fds[1]);
  std::string number;
  pollfd ready{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&ready, 1, kWaitMs) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  ASSERT_FALSE(number.empty());
  const std::string display = ":" + number;
  const std::string errFile = session.Path() + "/err.txt";
  std::vector<std::string> env = Env();
  env.push_back("DISPLAY=" + display);
  Child program({BRISVANE_EXE}, env, errFile);

  std::string main;
  ASSERT_TRUE(WaitFor([&] {
    return !(main = Shell("DISPLAY=" + display + " xdotool search --onlyvisible --name '^Orvel Control$'")).empty();
  }));
  // No window manager gives the focus: the program takes it on showing.
  ASSERT_TRUE(WaitFor([&] { return Shell("DISPLAY=" + display + " xdotool getwindowfocus") == main; }));
  ASSERT_TRUE(WaitFor([&] { return !HostActiveWrites(log).empty() && HostActiveWrites(log).back() == "True"; }));
  // 480 pixels are 7200 twips, below 7300: the top is 10 twips, one pixel.
  EXPECT_EQ(WindowGeometry(main, display).y, 1);

  kill(server.Pid(), SIGKILL);
  EXPECT_EQ(server.Wait(), 128 + SIGKILL);
  // The toolkit alone would end with status 1, past every close handler.
  EXPECT_EQ(program.Wait(), 0);
  const std::string err = ReadFile(errFile);
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

// --- in this process, to see the window procedure after closing ----------

QApplication* gApp = nullptr;

class AppEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete gApp;
    gApp = nullptr;
  }
};
[[maybe_unused]] const auto* const kAppEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

struct CloseCase {
  const char* name;
  std::function<void(const std::string& id)> close;
};

TEST_F(Desktop, ClosingByTheWindowManagerOrSighupRestoresTheProcedure) {
  static int argc = 1;
  static char name[] = "host_desktop_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "xcb");
  if (gApp == nullptr) gApp = new QApplication(argc, argv);
  host::CloseWindowsOnSignals();

  const CloseCase cases[] = {
      {"window_manager_close_request", [](const std::string& id) { Shell("wmctrl -i -c " + id); }},
      {"sighup", [](const std::string&) { kill(getpid(), SIGHUP); }},
  };
  for (const CloseCase& row : cases) {
    SCOPED_TRACE(row.name);
    PrivateFolder lockFolder;
    host::BrisvaneOptions options;
    options.controlFolder = QStringLiteral(BRISVANE_DIR);
    options.lockFolder = lockFolder.Path();

    platform::WindowHandle handle = 0;
    bool closed = false;
    bool hookedBefore = false;
    bool restored = false;
    int propsAfter = -1;
    QMetaObject::Connection onLast = QObject::connect(qApp, &QGuiApplication::lastWindowClosed, [&] {
      closed = true;
      restored = platform::GetWindowLongA(handle, platform::kGwlWndProc) != platform::ProcAddress(&host::MsgWndProc) &&
                 platform::GetWindowLongA(handle, platform::kGwlWndProc) != 0;
      propsAfter = platform::PropCount(handle);
    });
    QTimer::singleShot(0, [&] {
      host::MainFormWindow* window = nullptr;
      const bool shown = QTest::qWaitFor(
          [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
              if (w->objectName() == QLatin1String("MainForm") && w->isVisible() && w->isActiveWindow()) {
                window = dynamic_cast<host::MainFormWindow*>(w);
              }
            }
            return window != nullptr;
          },
          kWaitMs);
      if (!shown) {
        QApplication::closeAllWindows();
        return;
      }
      handle = window->Handle();
      hookedBefore =
          platform::GetWindowLongA(handle, platform::kGwlWndProc) == platform::ProcAddress(&host::MsgWndProc);
      row.close(std::to_string(window->winId()));
    });
    bool timedOut = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
      timedOut = true;
      QApplication::closeAllWindows();
    });
    watchdog.start(3 * kWaitMs);
    const int status = host::RunBrisvane("", options);
    QObject::disconnect(onLast);

    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(hookedBefore);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(restored);
    EXPECT_EQ(propsAfter, 0);
  }
}

}  // namespace
