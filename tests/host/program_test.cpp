// The real program, run in this process under Qt's offscreen platform, and
// the real executable started beside it. Every wait is bounded.

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "host/core/m_msg.h"
#include "host/platform/message_filter.h"
#include "host/platform/window_procs.h"
#include "host/qt/brisvane_app.h"
#include "host/qt/main_form_window.h"
#include "support/private_folder.h"

extern char** environ;

namespace {

constexpr int kWaitMs = 15000;

QApplication* gApp = nullptr;

QApplication& App() {
  static int argc = 1;
  static char name[] = "host_program_tests";
  static char* argv[] = {name, nullptr};
  if (gApp == nullptr) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    gApp = new QApplication(argc, argv);
  }
  return *gApp;
}

// The application must go before the process's static objects do.
class AppEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete gApp;
    gApp = nullptr;
  }
};
[[maybe_unused]] const auto* const kAppEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

using test_support::PrivateFolder;

QWidget* TopLevel(const char* name) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QLatin1String(name)) return widget;
  }
  return nullptr;
}

QMessageBox* VisibleBox() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

// Notes the order in which top-level windows are shown, and what the splash
// looked like when it was.
class ShowRecorder : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (event->type() == QEvent::Show && widget != nullptr && widget->isWindow()) {
      shown.push_back(widget->objectName().toStdString());
      if (qobject_cast<QMessageBox*>(widget) != nullptr) {
        QWidget* splash = TopLevel("frmSplash");
        splashVisibleAtBox = splash != nullptr && splash->isVisible();
      }
    }
    if (event->type() == QEvent::Hide && widget != nullptr && widget->objectName() == QLatin1String("frmSplash")) {
      mainFormExistedAtSplashHide = TopLevel("MainForm") != nullptr;
    }
    return false;
  }
  std::vector<std::string> shown;
  bool mainFormExistedAtSplashHide = false;
  bool splashVisibleAtBox = false;
};

// Runs the program with `script` started inside its event loop. A watchdog
// ends a run that would otherwise never end.
int RunWithScript(const std::string& commandText, const host::BrisvaneOptions& options,
                  const std::function<void()>& script) {
  App();
  bool finished = false;
  QTimer::singleShot(0, [&] { script(); });
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    if (finished) return;
    QApplication::closeAllWindows();
    QCoreApplication::exit(99);
  });
  watchdog.start(4 * kWaitMs);
  const int status = host::RunBrisvane(commandText, options);
  finished = true;
  return status;
}

QString LabelText(QWidget* control, const char* name) {
  auto* label = control->findChild<QLabel*>(QString::fromLatin1(name));
  return label != nullptr ? label->text() : QString();
}

void ExpectLabel(QWidget* parent, const char* name, const QRect& geometry, Qt::Alignment horizontal, qreal points,
                 const char* caption) {
  SCOPED_TRACE(name);
  auto* label = parent->findChild<QLabel*>(QString::fromLatin1(name));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->parentWidget(), parent);
  EXPECT_EQ(label->geometry(), geometry);
  EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, horizontal);
  EXPECT_EQ(label->font().family(), QStringLiteral("Arial"));
  EXPECT_DOUBLE_EQ(label->font().pointSizeF(), points);
  EXPECT_TRUE(label->font().bold());
  EXPECT_EQ(label->text(), QString::fromLatin1(caption));
}

TEST(Program, SplashThenMainWindowHostingTheControlUntilItCloses) {
  App();
  PrivateFolder lockFolder;
  host::BrisvaneOptions options;
  options.controlFolder = QStringLiteral(BRISVANE_DIR);
  options.lockFolder = lockFolder.Path();
  ShowRecorder recorder;
  qApp->installEventFilter(&recorder);

  bool splashChecked = false;
  bool scriptDone = false;
  const int status = RunWithScript("/ModalChildren/ModelessDialogs", options, [&] {
    // The splash, looked at before it can go.
    if (QWidget* splash = TopLevel("frmSplash")) {
      splashChecked = true;
      // A client area of 5265 x 1965 twips inside a three-pixel dialog border.
      EXPECT_EQ(splash->size(), QSize(357, 137));
      EXPECT_TRUE(splash->windowFlags() & Qt::FramelessWindowHint);
      EXPECT_TRUE(splash->windowTitle().isEmpty());
      auto* client = splash->findChild<QWidget*>(QStringLiteral("ClientArea"));
      ASSERT_NE(client, nullptr);
      EXPECT_EQ(client->geometry(), QRect(3, 3, 351, 131));
      auto* frame = splash->findChild<QGroupBox*>(QStringLiteral("Frame1"));
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(frame->parentWidget(), client);
      EXPECT_EQ(frame->geometry(), QRect(8, 0, 335, 125));
      ExpectLabel(frame, "lblProductName", QRect(8, 40, 320, 37), Qt::AlignHCenter, 18.0, "Orvel Control");
      ExpectLabel(frame, "lblVersion", QRect(8, 72, 313, 17), Qt::AlignRight, 9.75, "2.36.88");
      ExpectLabel(frame, "lblCompany", QRect(8, 104, 313, 17), Qt::AlignRight, 9.75, "Quorin Corporation");
    }

    QPointer<QWidget> main;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (main = TopLevel("MainForm")) && main->isVisible(); }, kWaitMs));
    auto* window = dynamic_cast<host::MainFormWindow*>(main.data());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(main->windowTitle(), QStringLiteral("Orvel Control"));
    EXPECT_EQ(main->size(), QSize(422, 73));
    EXPECT_EQ(main->minimumSize(), main->maximumSize());
    EXPECT_TRUE(main->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(main->windowFlags() & Qt::WindowMaximizeButtonHint);
    // Offscreen screen 800 px wide: left (12000 - 6330) / 18 = 315 twips. The
    // offscreen platform shifts the top by its fake frame, so only the left is
    // checked here; the arithmetic of both is covered by the form's own tests.
    EXPECT_EQ(main->frameGeometry().left(), 21);
    EXPECT_TRUE(QTest::qWaitFor([] { return TopLevel("frmSplash") == nullptr; }, kWaitMs));

    QWidget* control = main->findChild<QWidget*>(QStringLiteral("MainControl1"));
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->geometry(), QRect(0, 0, 425, 73));
    EXPECT_EQ(LabelText(control, "modalFlagsLabel"), QStringLiteral("Modal children: on   Modal dialogs: off"));

    const platform::WindowHandle handle = window->Handle();
    EXPECT_EQ(platform::GetWindowLongA(handle, platform::kGwlWndProc), platform::ProcAddress(&host::MsgWndProc));
    EXPECT_EQ(platform::MessageFilterTimeout(), 3600000u);

    // Activation changes reach the control.
    EXPECT_TRUE(QTest::qWaitFor([&] { return LabelText(control, "hostActiveLabel") == "Window active"; }, kWaitMs));
    QWidget other;
    other.setObjectName(QStringLiteral("other"));
    other.show();
    other.activateWindow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return LabelText(control, "hostActiveLabel") == "Window inactive"; }, kWaitMs));
    main->activateWindow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return LabelText(control, "hostActiveLabel") == "Window active"; }, kWaitMs));
    main->showMinimized();
    EXPECT_TRUE(QTest::qWaitFor([&] { return LabelText(control, "hostActiveLabel") == "Window inactive"; }, kWaitMs));
    main->showNormal();
    EXPECT_TRUE(QTest::qWaitFor([&] { return LabelText(control, "hostActiveLabel") == "Window active"; }, kWaitMs));
    other.hide();

    // The control asks for more height, then for its old height again.
    auto* more = control->findChild<QPushButton*>(QStringLiteral("showMoreButton"));
    ASSERT_NE(more, nullptr);
    // The control asks for outer heights that give it 2400 twips, then
    // 1095 again, inside the (offscreen platform's) frame.
    const int frameExtra = main->frameGeometry().height() - main->height();
    more->click();
    EXPECT_EQ(main->height(), 160);
    EXPECT_EQ(main->frameGeometry().height(), 160 + frameExtra);
    EXPECT_EQ(main->width(), 422);
    more->click();
    EXPECT_EQ(main->height(), 73);
    EXPECT_EQ(main->frameGeometry().height(), 73 + frameExtra);

    main->close();
    // Closing gave the window its own procedure back and left no property.
    EXPECT_NE(platform::GetWindowLongA(handle, platform::kGwlWndProc), platform::ProcAddress(&host::MsgWndProc));
    EXPECT_EQ(platform::PropCount(handle), 0);
    scriptDone = true;
  });
  qApp->removeEventFilter(&recorder);

  EXPECT_EQ(status, 0);  // the program ended with its window
  EXPECT_TRUE(scriptDone);
  EXPECT_TRUE(splashChecked);
  ASSERT_GE(recorder.shown.size(), 2u);
  EXPECT_EQ(recorder.shown[0], "frmSplash");
  EXPECT_EQ(recorder.shown[1], "MainForm");
  // The main window loaded while the splash was still on screen.
  EXPECT_TRUE(recorder.mainFormExistedAtSplashHide);
}

// --- the real executable -------------------------------------------------

pid_t Start(const std::string& program, const std::vector<std::string>& env, const std::string& errFile = {}) {
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  for (const std::string& e : env) envText.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.empty() ? "/dev/null" : errFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the process to end; -1 if it did not within the bound.
int WaitForExit(pid_t pid) {
  int status = 0;
  const bool ended = QTest::qWaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kWaitMs);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True when /proc/locks shows `pid` holding a flock on `path`.
bool HoldsLock(pid_t pid, const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, device;
    long owner = 0;
    fields >> number >> kind >> advisory >> mode >> owner >> device;
    if (kind != "FLOCK" || owner != pid) continue;
    const std::size_t last = device.rfind(':');
    if (last != std::string::npos && std::stoull(device.substr(last + 1)) == info.st_ino) return true;
  }
  return false;
}

TEST(Program, SecondStartShowsTheBoxAndEndsLeavingTheFirstRunning) {
  App();
  PrivateFolder session;
  const pid_t first = Start(BRISVANE_EXE, {"XDG_RUNTIME_DIR=" + session.Path(), "QT_QPA_PLATFORM=offscreen"});
  ASSERT_GT(first, 0);
  const std::string lockPath = session.Path() + "/Brisvane.lock";
  ASSERT_TRUE(QTest::qWaitFor([&] { return HoldsLock(first, lockPath); }, kWaitMs));

  host::BrisvaneOptions options;
  options.controlFolder = QStringLiteral(BRISVANE_DIR);
  options.lockFolder = session.Path();
  ShowRecorder recorder;
  qApp->installEventFilter(&recorder);
  // The box runs its own event loop inside the load, so it is looked for by
  // a polling timer rather than a waiting script.
  bool boxSeen = false;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QMessageBox* box = VisibleBox();
    if (box == nullptr) return;
    poll.stop();
    boxSeen = true;
    EXPECT_EQ(box->text(), QStringLiteral("The Orvel Control program is already running."));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Quorin Orvel Control"));
    EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
    EXPECT_EQ(box->buttons().size(), 1);
    QAbstractButton* ok = box->button(QMessageBox::Ok);
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->icon().isNull());
    QTest::mouseClick(ok, Qt::LeftButton);
  });
  const int status = RunWithScript("", options, [&] { poll.start(); });
  qApp->removeEventFilter(&recorder);

  EXPECT_TRUE(boxSeen);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::count(recorder.shown.begin(), recorder.shown.end(), "MainForm"), 0);
  ASSERT_FALSE(recorder.shown.empty());
  EXPECT_EQ(recorder.shown.front(), "frmSplash");
  EXPECT_TRUE(recorder.splashVisibleAtBox);

  // The first instance runs on, still holding the lock, and ends through
  // its ordinary close when the session tells it to.
  int ignored = 0;
  EXPECT_EQ(waitpid(first, &ignored, WNOHANG), 0);
  EXPECT_TRUE(HoldsLock(first, lockPath));
  kill(first, SIGTERM);
  EXPECT_EQ(WaitForExit(first), 0);
}

TEST(Program, AControlThatCannotBeCreatedEndsTheProgramWithAReport) {
  // A copy of the program in a folder without the control library.
  PrivateFolder folder;
  const std::string copy = folder.Path() + "/Brisvane";
  std::filesystem::copy_file(BRISVANE_EXE, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const std::string errFile = folder.Path() + "/err.txt";
  const pid_t pid = Start(copy, {"XDG_RUNTIME_DIR=" + folder.Path(), "QT_QPA_PLATFORM=offscreen"}, errFile);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitForExit(pid), 1);
  std::ifstream err(errFile);
  const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  // The file named is the one looked for, not a name the loader tried after it.
  const std::string line =
      "Brisvane: cannot create OrvelLauncher.MainControl: " + folder.Path() + "/OrvelLauncher.so: no such file\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find("libOrvelLauncher"), std::string::npos) << text;
}

}  // namespace
