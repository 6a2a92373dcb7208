#include "host/qt/frm_splash.h"

#include <QEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>
#include <qdrawutil.h>
#include <utility>

#include "host/core/twips.h"
#include "host/platform/x11_window.h"

namespace host {
namespace {

// A fixed dialog border: three pixels, raised.
constexpr int kBorder = 3;

QRect TwipRect(float left, float top, float width, float height) {
  return QRect(TwipsToPixels(left), TwipsToPixels(top), TwipsToPixels(width), TwipsToPixels(height));
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QRect& rect, Qt::Alignment alignment, qreal points,
                  const QString& caption) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setGeometry(rect);
  label->setAlignment(alignment | Qt::AlignTop);
  QFont font(QStringLiteral("Arial"));
  font.setPointSizeF(points);
  font.setBold(true);
  label->setFont(font);
  return label;
}

}  // namespace

frmSplash::frmSplash(QString versionText, std::function<void()> onActive) : onActive_(std::move(onActive)) {
  setObjectName(QStringLiteral("frmSplash"));
  // No caption, no buttons, not in the task bar; the window draws its own
  // border, since a window manager would give a frameless window none.
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_DeleteOnClose, false);
  const QSize client(TwipsToPixels(5265), TwipsToPixels(1965));
  setFixedSize(client + QSize(2 * kBorder, 2 * kBorder));
  ClientArea = new QWidget(this);
  ClientArea->setObjectName(QStringLiteral("ClientArea"));
  ClientArea->setGeometry(QRect(QPoint(kBorder, kBorder), client));

  Frame1 = new QGroupBox(ClientArea);
  Frame1->setObjectName(QStringLiteral("Frame1"));
  Frame1->setGeometry(TwipRect(120, 0, 5025, 1875));

  // Label positions are relative to the frame that holds them.
  lblProductName = MakeLabel(Frame1, "lblProductName", TwipRect(120, 600, 4800, 555), Qt::AlignHCenter, 18.0,
                             QStringLiteral("Orvel Control"));
  lblVersion =
      MakeLabel(Frame1, "lblVersion", TwipRect(120, 1080, 4695, 255), Qt::AlignRight, 9.75, std::move(versionText));
  lblCompany = MakeLabel(Frame1, "lblCompany", TwipRect(120, 1560, 4695, 255), Qt::AlignRight, 9.75,
                         QStringLiteral("Quorin Corporation"));

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(screen->geometry().center());
    move(frame.topLeft());
  }

  if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>()) {
    // The toolkit names an untitled window after the application; the
    // splash has no caption, and a tool looking for the message box by its
    // title must not find the splash.
    platform::ClearWindowTitle(x11->connection(), static_cast<platform::X11Window>(winId()));
  }
}

void frmSplash::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect outer = rect();
  qDrawWinPanel(&painter, outer, palette(), false);
  painter.setPen(palette().color(QPalette::Button));
  painter.drawRect(outer.adjusted(2, 2, -3, -3));
}

void frmSplash::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Without a window manager nothing else would make it the active window.
  raise();
  activateWindow();
}

bool frmSplash::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::WindowActivate && !activated_) {
    activated_ = true;
    if (onActive_) onActive_();
  }
  return handled;
}

}  // namespace host
