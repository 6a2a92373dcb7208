// Stand-in for the microscope's control panel, built as its own library and
// created by name: it knows the host only through the control contract.
//
// Shows whether the host window is active and the two modal flags; a
// "More" toggle grows the panel and asks the host, through HeightChanged,
// for a window of the new height.
//
// With ORVEL_LAUNCHER_LOG naming a file, every property write the host makes
// is appended to it as one line, "Name=Value", so that tests and people can
// follow what the host told the panel.

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "host/qt/control_abi.h"

namespace orvel {
namespace {

constexpr host::DispId kHostActive = 0x68030001;
constexpr host::DispId kHostHeight = 0x40030004;
constexpr host::DispId kModalDialogFlag = 0x40030005;
constexpr host::DispId kModalChildFlag = 0x40030006;
constexpr int kHeightChanged = 9;

constexpr int kTwipsPerPixel = 15;
// The panel's own heights; the host window must be taller by its frame.
constexpr int kCompactHeight = 1095;   // twips
constexpr int kExpandedHeight = 2400;  // twips

// Whole numbers and Booleans are accepted; anything else is refused.
bool ToLong(const host::Variant& value, long& out) {
  if (const bool* b = std::get_if<bool>(&value)) {
    out = *b ? -1 : 0;
  } else if (const std::int16_t* i16 = std::get_if<std::int16_t>(&value)) {
    out = *i16;
  } else if (const std::int32_t* i32 = std::get_if<std::int32_t>(&value)) {
    out = *i32;
  } else {
    return false;
  }
  return true;
}

class MainControl : public QWidget, public host::ControlObject {
 public:
  explicit MainControl(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("OrvelMainControl"));
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(6, 4, 6, 4);
    column->setSpacing(2);

    auto* row = new QHBoxLayout;
    activeLabel_ = new QLabel(this);
    activeLabel_->setObjectName(QStringLiteral("hostActiveLabel"));
    flagsLabel_ = new QLabel(this);
    flagsLabel_->setObjectName(QStringLiteral("modalFlagsLabel"));
    moreButton_ = new QPushButton(QStringLiteral("More"), this);
    moreButton_->setObjectName(QStringLiteral("showMoreButton"));
    moreButton_->setCheckable(true);
    row->addWidget(activeLabel_);
    row->addStretch(1);
    row->addWidget(moreButton_);
    column->addLayout(row);
    column->addWidget(flagsLabel_);

    details_ = new QLabel(QStringLiteral("Stage, filters and shutters appear here."), this);
    details_->setObjectName(QStringLiteral("detailsLabel"));
    details_->setVisible(false);
    column->addWidget(details_);
    column->addStretch(1);

    QObject::connect(moreButton_, &QPushButton::toggled, this, [this](bool on) { ShowMore(on); });
    Refresh();
  }

  QWidget* Widget() override { return this; }
  void Advise(host::EventSink* sink) override { sink_ = sink; }

  bool PutProperty(host::DispId id, const host::Variant& value) override {
    long number = 0;
    if (!ToLong(value, number)) return false;
    Log(id, value);
    switch (id) {
      case kHostActive: hostActive_ = number != 0; break;
      case kModalDialogFlag: modalDialogFlag_ = number; break;
      case kModalChildFlag: modalChildFlag_ = number; break;
      default: return false;
    }
    Refresh();
    return true;
  }

  bool GetProperty(host::DispId id, host::Variant& value) override {
    if (id != kHostHeight) return false;
    // The outer height that gives the panel its own height inside whatever
    // frame the window manager draws around the host window.
    const QWidget* host = window();
    const int frame = host != this ? host->frameGeometry().height() - host->height() : 0;
    const int panel = moreButton_->isChecked() ? kExpandedHeight : kCompactHeight;
    value = static_cast<std::int16_t>(panel + frame * kTwipsPerPixel);
    return true;
  }

 private:
  void ShowMore(bool on) {
    details_->setVisible(on);
    moreButton_->setText(on ? QStringLiteral("Less") : QStringLiteral("More"));
    // The panel keeps its width and takes the height it asks the host for.
    resize(width(), (on ? kExpandedHeight : kCompactHeight) / kTwipsPerPixel);
    if (sink_ != nullptr) sink_->FireEvent(kHeightChanged);
  }

  static void Log(host::DispId id, const host::Variant& value) {
    const char* path = std::getenv("ORVEL_LAUNCHER_LOG");
    if (path == nullptr || *path == '\0') return;
    const char* name = id == kHostActive        ? "HostActive"
                       : id == kModalDialogFlag ? "ModalDialogFlag"
                       : id == kModalChildFlag  ? "ModalChildFlag"
                                                : "?";
    long number = 0;
    (void)ToLong(value, number);
    const bool isBool = std::holds_alternative<bool>(value);
    if (FILE* file = std::fopen(path, "a")) {
      if (isBool) {
        std::fprintf(file, "%s=%s\n", name, number != 0 ? "True" : "False");
      } else {
        std::fprintf(file, "%s=%ld\n", name, number);
      }
      std::fclose(file);
    }
  }

  void Refresh() {
    activeLabel_->setText(hostActive_ ? QStringLiteral("Window active") : QStringLiteral("Window inactive"));
    flagsLabel_->setText(QStringLiteral("Modal children: %1   Modal dialogs: %2")
                             .arg(modalChildFlag_ != 0 ? QStringLiteral("on") : QStringLiteral("off"),
                                  modalDialogFlag_ != 0 ? QStringLiteral("on") : QStringLiteral("off")));
  }

  host::EventSink* sink_ = nullptr;
  bool hostActive_ = false;
  long modalDialogFlag_ = 0;
  long modalChildFlag_ = 0;
  QLabel* activeLabel_ = nullptr;
  QLabel* flagsLabel_ = nullptr;
  QLabel* details_ = nullptr;
  QPushButton* moreButton_ = nullptr;
};

}  // namespace
}  // namespace orvel

extern "C" Q_DECL_EXPORT host::ControlObject* CreateControlObject(const char* className, QWidget* parent) {
  if (className == nullptr || std::strcmp(className, "MainControl") != 0) return nullptr;
  return new orvel::MainControl(parent);
}
