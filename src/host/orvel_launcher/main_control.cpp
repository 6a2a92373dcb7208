// Stand-in for the microscope's control panel, built as its own library and
// created by name: it knows the host only through the control contract.
//
// Shows whether the host window is active and the two modal flags; a
// "More" toggle grows the panel and asks the host, through HeightChanged,
// for a window of the new height.

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstring>
#include <variant>

#include "host/control_abi.h"

namespace orvel {
namespace {

constexpr host::DispId kHostActive = 0x68030001;
constexpr host::DispId kHostHeight = 0x40030004;
constexpr host::DispId kModalDialogFlag = 0x40030005;
constexpr host::DispId kModalChildFlag = 0x40030006;
constexpr int kHeightChanged = 9;

constexpr int kTwipsPerPixel = 15;
constexpr std::int16_t kCompactHeight = 1095;   // twips
constexpr std::int16_t kExpandedHeight = 2400;  // twips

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
    switch (id) {
      case kHostActive:
        hostActive_ = number != 0;
        break;
      case kModalDialogFlag:
        modalDialogFlag_ = number;
        break;
      case kModalChildFlag:
        modalChildFlag_ = number;
        break;
      default:
        return false;
    }
    Refresh();
    return true;
  }

  bool GetProperty(host::DispId id, host::Variant& value) override {
    if (id != kHostHeight) return false;
    value = moreButton_->isChecked() ? kExpandedHeight : kCompactHeight;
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
