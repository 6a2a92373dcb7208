#pragma once

// The main window: a fixed top-level window hosting the one control. It is
// registered with the window-procedure layer, and its activation changes go
// through that layer as WM_ACTIVATE / WM_ACTIVATEAPP, so that a tracker
// hooked in front of its own procedure sees them first.
//
// On X the outer size includes the frame the window manager draws: asked of
// the window manager before the window is first shown, and followed when
// the window manager changes it.

#include <QAbstractNativeEventFilter>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

#include "host/core/main_form.h"
#include "host/platform/window_procs.h"
#include "host/platform/x11_window.h"
#include "host/qt/control_abi.h"

class QWindow;

namespace host {

class MainFormWindow : public QWidget, public FormWindow, public QAbstractNativeEventFilter {
 public:
  // Creates the control from `controlFolder`. When that fails, Control()
  // is nullptr and `error` says why.
  MainFormWindow(const QString& controlFolder, HostPlatform& platform, std::string commandText, QString& error);
  ~MainFormWindow() override;

  // Runs the load; shows the window when the load completed.
  void LoadAndShow();

  ControlObject* Control() { return mainControl1_.get(); }
  MainForm* Form() { return form_.get(); }

  // FormWindow
  platform::WindowHandle Handle() override { return handle_; }
  float Width() override;
  float Height() override;
  void Move(float left, float top) override;
  void SetHeight(float height) override;
  bool Minimized() override;
  bool Active() override;

  // The closing sequence when the program is ended from outside the event
  // loop (the display went away): unhook as a close would.
  void UnloadForExit();

  // QAbstractNativeEventFilter: follows the frame on X.
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // The window's own procedure, the end of every chain.
  static platform::LongPtr OwnWndProc(platform::WindowHandle hWnd, std::uint32_t uMsg, std::uintptr_t wParam,
                                      platform::LongPtr lParam);
  void OnApplicationStateChanged(Qt::ApplicationState state);
  // Borders around the client area, in pixels.
  QMargins FrameMargins() const;

  platform::WindowHandle handle_ = 0;
  std::unique_ptr<ControlObject> mainControl1_;
  std::unique_ptr<MainForm> form_;
  bool loaded_ = false;
  // The window of the program that had the focus last; the form's own
  // activation events fire only when it changes between the program's windows.
  QPointer<QWindow> lastFocus_;
  // X only: the connection, and the frame as the window manager reported it.
  xcb_connection_t* x11_ = nullptr;
  platform::X11Atom frameExtentsAtom_ = 0;
  platform::FrameExtents frame_;
};

}  // namespace host
