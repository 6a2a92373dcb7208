#include "host/qt/brisvane_app.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QTextStream>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "host/core/twips.h"
#include "host/platform/instance_lock.h"
#include "host/platform/message_filter.h"
#include "host/qt/frm_splash.h"
#include "host/qt/main_form_window.h"

#ifndef BRISVANE_VERSION_MAJOR
#error "BRISVANE_VERSION_MAJOR, _MINOR and _PATCH come from the project version"
#endif

namespace host {
namespace {

class QtHostPlatform : public HostPlatform {
 public:
  explicit QtHostPlatform(const BrisvaneOptions& options) : lock_(options.lockName, options.lockFolder) {}

  bool EarlierInstanceRunning() override { return lock_.EarlierInstanceRunning(); }

  void ShowMessageBox(const std::string& text, const std::string& caption) override {
    QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok);
    box.setObjectName(QStringLiteral("AlreadyRunningBox"));
    // Some styles put an icon on standard buttons; the box has no icon at all.
    if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->setIcon(QIcon());
    box.exec();
  }

  void EndProgram() override {
    ended_ = true;
    if (splash_ != nullptr) splash_->hide();
    QCoreApplication::exit(0);
  }

  void RaiseError(const std::string& what) override {
    QTextStream(stderr) << "Brisvane: " << QString::fromStdString(what) << Qt::endl;
    ended_ = true;
    status_ = 1;
    for (QWidget* window : QApplication::topLevelWidgets()) window->hide();
    QCoreApplication::exit(1);
  }

  void SetMessageFilterTimeout(std::uint32_t milliseconds) override { platform::SetMessageFilterTimeout(milliseconds); }

  float ScreenWidth() override { return PixelsToTwips(ScreenSize().width()); }
  float ScreenHeight() override { return PixelsToTwips(ScreenSize().height()); }

  void UnloadSplash() override {
    if (splash_ == nullptr) return;
    splash_->hide();
    splash_->deleteLater();  // we may be inside its own activation handler
    splash_ = nullptr;
  }

  void SetSplash(frmSplash* splash) { splash_ = splash; }
  void ReleaseLock() { lock_.Release(); }
  bool Ended() const { return ended_; }
  int Status() const { return status_; }

 private:
  static QSize ScreenSize() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->geometry().size() : QSize();
  }

  platform::InstanceLock lock_;
  QPointer<frmSplash> splash_;
  bool ended_ = false;
  int status_ = 0;
};

// Set while a loaded main window is up. The toolkit ends the process with
// exit() when the connection to the display breaks, past every close
// handler; the exit handler then runs the closing sequence itself.
MainFormWindow* gOpenForm = nullptr;
QtHostPlatform* gOpenPlatform = nullptr;

void CloseOnLostDisplay() {
  if (gOpenForm == nullptr) return;  // an ordinary end: nothing left open
  MainFormWindow* form = gOpenForm;
  gOpenForm = nullptr;
  form->UnloadForExit();
  gOpenPlatform->ReleaseLock();
  std::fflush(nullptr);
  // The session is gone, as at a logout: the program ended with its window.
  // Nothing else of the toolkit may run against the broken connection.
  std::_Exit(0);
}

int gSignalPipe[2] = {-1, -1};

void OnCloseSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(gSignalPipe[1], &byte, 1);
}

}  // namespace

void CloseWindowsOnSignals() {
  if (gSignalPipe[0] >= 0 || pipe(gSignalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
    char byte = 0;
    [[maybe_unused]] const ssize_t got = read(gSignalPipe[0], &byte, 1);
    QApplication::closeAllWindows();
  });
  struct sigaction action {};
  action.sa_handler = OnCloseSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

std::string CommandText(int argc, const char* const* argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  return text;
}

int RunBrisvane(const std::string& commandText, const BrisvaneOptions& options) {
  QApplication::setApplicationName(QString::fromLatin1(kAppTitle));
  QApplication::setApplicationVersion(
      QString::fromStdString(VersionText(BRISVANE_VERSION_MAJOR, BRISVANE_VERSION_MINOR, BRISVANE_VERSION_PATCH)));
  QApplication::setQuitOnLastWindowClosed(true);

  QtHostPlatform platform(options);
  std::unique_ptr<MainFormWindow> mainForm;

  auto showMainForm = [&] {
    QString error;
    mainForm = std::make_unique<MainFormWindow>(options.controlFolder, platform, commandText, error);
    if (mainForm->Control() == nullptr) {
      platform.RaiseError(error.toStdString());
      return;
    }
    mainForm->LoadAndShow();
    if (mainForm->Form() != nullptr && mainForm->Form()->cActive != nullptr) {
      static const bool registered = std::atexit(CloseOnLostDisplay) == 0;
      if (registered) {
        gOpenForm = mainForm.get();
        gOpenPlatform = &platform;
      }
    }
  };
  // The splash deletes itself once the load has run to its end.
  QPointer<frmSplash> splash = new frmSplash(QApplication::applicationVersion(), showMainForm);
  platform.SetSplash(splash);
  splash->show();

  const int status = QApplication::exec();
  gOpenForm = nullptr;
  gOpenPlatform = nullptr;
  delete splash.data();  // only when the load never reached its end
  mainForm.reset();
  return platform.Ended() ? platform.Status() : status;
}

}  // namespace host
