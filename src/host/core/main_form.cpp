#include "host/core/main_form.h"

#include <string_view>
#include <utility>

namespace host {

MainForm::MainForm(FormWindow& window, DispatchObject& mainControl1, HostPlatform& platform, std::string commandText)
    : window_(window), mainControl1_(mainControl1), platform_(platform), commandText_(std::move(commandText)) {}

MainForm::~MainForm() = default;

bool MainForm::Put(DispId id, const Variant& value, const char* name) {
  if (mainControl1_.PutProperty(id, value)) return true;
  platform_.RaiseError(std::string("the control refused the value of ") + name);
  return false;
}

bool MainForm::Form_Load() {
  if (platform_.EarlierInstanceRunning()) {
    platform_.ShowMessageBox(kAlreadyRunningText, kAppTitle);
    platform_.EndProgram();
    return false;
  }
  platform_.SetMessageFilterTimeout(kMessageFilterTimeoutMs);

  if (!ToInt16(Variant(static_cast<double>(window_.Height())), LastHeight)) {
    platform_.RaiseError("the window height does not fit a 16-bit integer");
    return false;
  }

  // Single precision throughout, as the form's coordinates are.
  const float left = (platform_.ScreenWidth() - window_.Width()) / 18.0f;
  const float screenHeight = platform_.ScreenHeight();
  const float top = screenHeight >= 7300.0f ? (screenHeight - window_.Height()) / 24.0f : 10.0f;
  window_.Move(left, top);

  if (!Put(kDispModalChildFlag, Variant(std::int16_t{0}), "ModalChildFlag")) return false;
  if (!Put(kDispModalDialogFlag, Variant(std::int16_t{1}), "ModalDialogFlag")) return false;
  if (!ApplySwitches()) return false;

  cActive = std::make_unique<clsActive>(this);
  cActive->ActiveCheckStart(window_.Handle());
  platform_.UnloadSplash();
  return true;
}

bool MainForm::ApplySwitches() {
  // Every "/" starts a new piece; pieces match exactly, blanks and case included.
  std::string_view rest = commandText_;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (piece == "ModalChildren" || piece == "ModalDialogs") {
      if (!Put(kDispModalChildFlag, Variant(std::int16_t{1}), "ModalChildFlag")) return false;
    } else if (piece == "ModelessDialogs") {
      if (!Put(kDispModalDialogFlag, Variant(std::int16_t{0}), "ModalDialogFlag")) return false;
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

void MainForm::Form_Activate() { (void)Put(kDispHostActive, Variant(true), "HostActive"); }
void MainForm::Form_Deactivate() { (void)Put(kDispHostActive, Variant(false), "HostActive"); }
void MainForm::cActive_Activate() { (void)Put(kDispHostActive, Variant(true), "HostActive"); }
void MainForm::cActive_DeActivate() { (void)Put(kDispHostActive, Variant(false), "HostActive"); }

// A resize of a window that is not active (shown without the focus, or
// resized while another program has it) must not tell the control it is.
void MainForm::Form_Resize() {
  (void)Put(kDispHostActive, Variant(!window_.Minimized() && window_.Active()), "HostActive");
}

void MainForm::FrameChanged() {
  // LastHeight is the outer height as last applied; the frame is part of it.
  std::int16_t height = 0;
  if (ToInt16(Variant(static_cast<double>(window_.Height())), height)) LastHeight = height;
}

void MainForm::FireEvent(int index) {
  if (index == kEventHeightChanged) MainControl1_HeightChanged();
}

void MainForm::MainControl1_HeightChanged() {
  // Any failure ends the handling quietly, on purpose: the control asked,
  // the window simply keeps what it has reached so far.
  Variant value;
  std::int16_t wanted = 0;
  if (!mainControl1_.GetProperty(kDispHostHeight, value) || !ToInt16(value, wanted)) return;
  if (wanted == LastHeight) return;
  if (!mainControl1_.GetProperty(kDispHostHeight, value) || !ToInt16(value, LastHeight)) return;
  float height = 0.0f;
  if (!mainControl1_.GetProperty(kDispHostHeight, value) || !ToSingle(value, height)) return;
  window_.SetHeight(height);
}

void MainForm::Form_Unload() {
  if (cActive == nullptr) return;
  // Unhook first: MsgTarget points at cActive without owning it.
  cActive->ActiveCheckEnd();
  cActive.reset();
}

std::string VersionText(int major, int minor, int revision) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision);
}

}  // namespace host
