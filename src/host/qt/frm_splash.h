#pragma once

#include <QWidget>
#include <functional>

class QGroupBox;
class QLabel;

namespace host {

// The start-up window: product, version and company in a frame, no caption
// (no title at all, for the window manager or a tool either), a fixed
// dialog border drawn around the client area, centred. The first time it becomes the active window it calls `onActive`
// (which shows the main window).
class frmSplash : public QWidget {
 public:
  frmSplash(QString versionText, std::function<void()> onActive);

  QWidget* ClientArea = nullptr;  // inside the border; holds Frame1
  QGroupBox* Frame1 = nullptr;
  QLabel* lblProductName = nullptr;
  QLabel* lblVersion = nullptr;
  QLabel* lblCompany = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  std::function<void()> onActive_;
  bool activated_ = false;
};

}  // namespace host
