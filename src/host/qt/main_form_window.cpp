#include "host/qt/main_form_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <map>

#include "host/core/twips.h"
#include "host/qt/control_container.h"

namespace host {
namespace {

std::map<platform::WindowHandle, MainFormWindow*>& Windows() {
  static std::map<platform::WindowHandle, MainFormWindow*> windows;
  return windows;
}

constexpr std::uintptr_t kMinimisedHighWord = std::uintptr_t{1} << 16;
// How long the load waits for the window manager to say which frame it will draw.
constexpr int kFrameRequestTimeoutMs = 1000;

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
  lastFocus_ = QGuiApplication::focusWindow();

  mainControl1_ = CreateControl(QString::fromLatin1(kMainControlProgId), controlFolder, this, error);
  if (mainControl1_ == nullptr) return;
  QWidget* widget = mainControl1_->Widget();
  widget->setObjectName(QStringLiteral("MainControl1"));
  widget->setGeometry(0, 0, TwipsToPixels(6375), TwipsToPixels(1095));

  form_ = std::make_unique<MainForm>(*this, *mainControl1_, platform, std::move(commandText));
  mainControl1_->Advise(form_.get());
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &MainFormWindow::OnApplicationStateChanged);
  // Noted after this window's own activation handling has seen the change.
  connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
    if (window != nullptr) lastFocus_ = window;
  });

  if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>()) {
    x11_ = x11->connection();
    frameExtentsAtom_ = platform::InternAtom(x11_, "_NET_FRAME_EXTENTS");
    qApp->installNativeEventFilter(this);
  }
}

MainFormWindow::~MainFormWindow() {
  if (x11_ != nullptr) qApp->removeNativeEventFilter(this);
  if (mainControl1_ != nullptr) mainControl1_->Advise(nullptr);
  // Only when the program stopped on an error: the hook must not outlive
  // the tracker it points at.
  if (form_ != nullptr && form_->cActive != nullptr) form_->cActive->ActiveCheckEnd();
  // Gone before this window's own members: deleting the control's widget
  // still sends this window events.
  form_.reset();
  mainControl1_.reset();
  Windows().erase(handle_);
  platform::DestroyWindowEntry(handle_);
}

void MainFormWindow::LoadAndShow() {
  if (form_ == nullptr) return;
  if (x11_ != nullptr) {
    // The load sizes and places the window by its outer size, so the frame
    // must be known before the window is ever shown.
    if (auto extents =
            platform::RequestFrameExtents(x11_, static_cast<platform::X11Window>(winId()), kFrameRequestTimeoutMs)) {
      frame_ = *extents;
    }
  }
  if (!form_->Form_Load()) return;
  loaded_ = true;
  show();
}

void MainFormWindow::UnloadForExit() {
  if (form_ != nullptr) form_->Form_Unload();
}

QMargins MainFormWindow::FrameMargins() const {
  if (x11_ != nullptr) return QMargins(frame_.left, frame_.top, frame_.right, frame_.bottom);
  const QRect outer = frameGeometry();
  const QRect inner = geometry();
  return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                  outer.bottom() - inner.bottom());
}

float MainFormWindow::Width() {
  const QMargins frame = FrameMargins();
  return PixelsToTwips(width() + frame.left() + frame.right());
}

float MainFormWindow::Height() {
  const QMargins frame = FrameMargins();
  return PixelsToTwips(height() + frame.top() + frame.bottom());
}

// The outer position: the frame's corner goes there.
void MainFormWindow::Move(float left, float top) {
  const QPoint corner(TwipsToPixels(left), TwipsToPixels(top));
  QWindow* native = windowHandle();
  if (x11_ == nullptr || native == nullptr) {
    move(corner);
    return;
  }
  // The native window exists already (the frame was asked for), and then
  // the toolkit places the client area, not the frame: step past the frame.
  native->setPosition(corner + QPoint(frame_.left, frame_.top));
}

void MainFormWindow::SetHeight(float height) {
  // The outer height is given; the frame keeps its size.
  const QMargins frame = FrameMargins();
  setFixedHeight(std::max(1, TwipsToPixels(height) - frame.top() - frame.bottom()));
}

bool MainFormWindow::Minimized() { return isMinimized(); }
bool MainFormWindow::Active() { return isActiveWindow(); }

bool MainFormWindow::nativeEventFilter(const QByteArray&, void* message, qintptr*) {
  const WId id = internalWinId();
  if (id == 0 || !platform::IsPropertyChange(message, static_cast<platform::X11Window>(id), frameExtentsAtom_)) {
    return false;
  }
  // A removed property means no frame: the window manager let go of the window.
  const platform::FrameExtents extents =
      platform::ReadFrameExtents(x11_, static_cast<platform::X11Window>(id)).value_or(platform::FrameExtents{});
  if (extents != frame_) {
    frame_ = extents;
    if (loaded_ && form_ != nullptr) form_->FrameChanged();
  }
  return false;  // the toolkit keeps its own view of the frame
}

platform::LongPtr MainFormWindow::OwnWndProc(platform::WindowHandle, std::uint32_t, std::uintptr_t, platform::LongPtr) {
  // The form's own activation events do not come from the activation
  // messages: those also arrive when another program takes the focus.
  return 0;
}

bool MainFormWindow::event(QEvent* event) {
  if (event->type() != QEvent::WindowActivate && event->type() != QEvent::WindowDeactivate) {
    return QWidget::event(event);
  }
  const QWindow* previousFocus = lastFocus_;
  const bool handled = QWidget::event(event);
  if (!loaded_) return handled;
  const bool activate = event->type() == QEvent::WindowActivate;
  std::uintptr_t wParam = platform::kWaInactive;
  if (activate) {
    wParam = QGuiApplication::mouseButtons() != Qt::NoButton ? platform::kWaClickActive : platform::kWaActive;
  }
  if (isMinimized()) wParam |= kMinimisedHighWord;
  platform::SendMessageA(handle_, platform::kWmActivate, wParam, 0);

  // The form's own events: only when the program's active window changes
  // between its own windows (the splash handing over, a dialog of ours).
  if (form_ == nullptr || !loaded_) return handled;  // the message may have closed the window
  if (activate) {
    if (previousFocus != windowHandle()) form_->Form_Activate();
  } else {
    const QWidget* now = QApplication::activeWindow();
    if (now != nullptr && now != this) form_->Form_Deactivate();
  }
  return handled;
}

void MainFormWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Showing the main window activates it, as the splash's showing does;
  // without a window manager nothing else would give it the focus.
  raise();
  activateWindow();
}

void MainFormWindow::OnApplicationStateChanged(Qt::ApplicationState state) {
  if (!loaded_) return;
  if (state != Qt::ApplicationActive && state != Qt::ApplicationInactive) return;
  platform::SendMessageA(handle_, platform::kWmActivateApp, state == Qt::ApplicationActive ? 1 : 0, 0);
}

void MainFormWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (!loaded_ || event->type() != QEvent::WindowStateChange) return;
  // Restoring activates the window, as showing it does.
  const auto* change = static_cast<QWindowStateChangeEvent*>(event);
  if ((change->oldState() & Qt::WindowMinimized) && !isMinimized()) activateWindow();
  form_->Form_Resize();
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
