#include "host/brisvane_app.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTextStream>
#include <memory>

#include "host/frm_splash.h"
#include "host/main_form_window.h"
#include "host/twips.h"
#include "platform/window/instance_lock.h"
#include "platform/window/message_filter.h"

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

  void SetMessageFilterTimeout(std::uint32_t milliseconds) override {
    platform::SetMessageFilterTimeout(milliseconds);
  }

  float ScreenWidth() override { return PixelsToTwips(ScreenSize().width()); }
  float ScreenHeight() override { return PixelsToTwips(ScreenSize().height()); }

  void UnloadSplash() override {
    if (splash_ == nullptr) return;
    splash_->hide();
    splash_->deleteLater();  // we may be inside its own activation handler
    splash_ = nullptr;
  }

  void SetSplash(frmSplash* splash) { splash_ = splash; }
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

}  // namespace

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
  };
  // The splash deletes itself once the load has run to its end.
  QPointer<frmSplash> splash = new frmSplash(QApplication::applicationVersion(), showMainForm);
  platform.SetSplash(splash);
  splash->show();

  const int status = QApplication::exec();
  delete splash.data();  // only when the load never reached its end
  mainForm.reset();
  return platform.Ended() ? platform.Status() : status;
}

}  // namespace host
