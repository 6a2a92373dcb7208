#include "host/main_form_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <algorithm>
#include <map>

#include "host/control_container.h"
#include "host/twips.h"

namespace host {
namespace {

std::map<platform::WindowHandle, MainFormWindow*>& Windows() {
  static std::map<platform::WindowHandle, MainFormWindow*> windows;
  return windows;
}

constexpr std::uintptr_t kMinimisedHighWord = std::uintptr_t{1} << 16;

}  // namespace

MainFormWindow::MainFormWindow(const QString& controlFolder, HostPlatform& platform, std::string commandText,
                               QString& error) {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(QString::fromLatin1(kMainFormCaption));
  // Fixed single border: caption, system menu, minimise and close, no maximise.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(TwipsToPixels(6330), TwipsToPixels(1095));

  handle_ = platform::CreateWindowEntry(&OwnWndProc);
  Windows()[handle_] = this;

  mainControl1_ = CreateControl(QString::fromLatin1(kMainControlProgId), controlFolder, this, error);
  if (mainControl1_ == nullptr) return;
  QWidget* widget = mainControl1_->Widget();
  widget->setObjectName(QStringLiteral("MainControl1"));
  widget->setGeometry(0, 0, TwipsToPixels(6375), TwipsToPixels(1095));

  form_ = std::make_unique<MainForm>(*this, *mainControl1_, platform, std::move(commandText));
  mainControl1_->Advise(form_.get());
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &MainFormWindow::OnApplicationStateChanged);
}

MainFormWindow::~MainFormWindow() {
  if (mainControl1_ != nullptr) mainControl1_->Advise(nullptr);
  // Only when the program stopped on an error: the hook must not outlive
  // the tracker it points at.
  if (form_ != nullptr && form_->cActive != nullptr) form_->cActive->ActiveCheckEnd();
  Windows().erase(handle_);
  platform::DestroyWindowEntry(handle_);
}

void MainFormWindow::LoadAndShow() {
  if (form_ == nullptr) return;
  if (!form_->Form_Load()) return;
  loaded_ = true;
  show();
}

float MainFormWindow::Width() { return PixelsToTwips(frameGeometry().width()); }
float MainFormWindow::Height() { return PixelsToTwips(frameGeometry().height()); }

void MainFormWindow::Move(float left, float top) { move(TwipsToPixels(left), TwipsToPixels(top)); }

void MainFormWindow::SetHeight(float height) {
  // The outer height is given; the frame (if the window manager drew one) keeps its size.
  const int frameExtra = frameGeometry().height() - this->height();
  setFixedHeight(std::max(1, TwipsToPixels(height) - frameExtra));
}

bool MainFormWindow::Minimized() { return isMinimized(); }

platform::LongPtr MainFormWindow::OwnWndProc(platform::WindowHandle hWnd, std::uint32_t uMsg, std::uintptr_t wParam,
                                             platform::LongPtr) {
  auto it = Windows().find(hWnd);
  if (it == Windows().end() || it->second->form_ == nullptr || !it->second->loaded_) return 0;
  if (uMsg == platform::kWmActivate) {
    // The form's own activation handlers look at the state in the low word only.
    if ((wParam & 0xFFFF) != platform::kWaInactive) {
      it->second->form_->Form_Activate();
    } else {
      it->second->form_->Form_Deactivate();
    }
  }
  return 0;
}

bool MainFormWindow::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (loaded_ && (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate)) {
    std::uintptr_t wParam = platform::kWaInactive;
    if (event->type() == QEvent::WindowActivate) {
      wParam = QGuiApplication::mouseButtons() != Qt::NoButton ? platform::kWaClickActive : platform::kWaActive;
    }
    if (isMinimized()) wParam |= kMinimisedHighWord;
    platform::SendMessageA(handle_, platform::kWmActivate, wParam, 0);
  }
  return handled;
}

void MainFormWindow::OnApplicationStateChanged(Qt::ApplicationState state) {
  if (!loaded_) return;
  if (state != Qt::ApplicationActive && state != Qt::ApplicationInactive) return;
  platform::SendMessageA(handle_, platform::kWmActivateApp, state == Qt::ApplicationActive ? 1 : 0, 0);
}

void MainFormWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (loaded_ && event->type() == QEvent::WindowStateChange) form_->Form_Resize();
}

void MainFormWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (loaded_) form_->Form_Resize();
}

void MainFormWindow::closeEvent(QCloseEvent* event) {
  if (form_ != nullptr) form_->Form_Unload();
  event->accept();  // never refused
}

}  // namespace host
