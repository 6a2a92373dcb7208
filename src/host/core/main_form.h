#pragma once

// The main window's behaviour, apart from any toolkit: load sequence,
// start-up switches, activation writes, height following and closing.
// Sizes and positions are in twips (15 to a pixel).

#include <cstdint>
#include <memory>
#include <string>

#include "host/core/cls_active.h"
#include "host/core/dispatch.h"
#include "host/platform/window_procs.h"

namespace host {

inline constexpr DispId kDispHostActive = 0x68030001;
inline constexpr DispId kDispHostHeight = 0x40030004;
inline constexpr DispId kDispModalDialogFlag = 0x40030005;
inline constexpr DispId kDispModalChildFlag = 0x40030006;
inline constexpr int kEventHeightChanged = 9;

inline constexpr char kAlreadyRunningText[] = "The Orvel Control program is already running.";
inline constexpr char kAppTitle[] = "Quorin Orvel Control";
inline constexpr char kMainFormCaption[] = "Orvel Control";
inline constexpr std::uint32_t kMessageFilterTimeoutMs = 3600000;  // one hour

// The window MainForm lives in. Width and height are the outer size, the
// frame a window manager draws included as soon as it is known.
class FormWindow {
 public:
  virtual ~FormWindow() = default;
  virtual platform::WindowHandle Handle() = 0;
  virtual float Width() = 0;
  virtual float Height() = 0;
  virtual void Move(float left, float top) = 0;
  virtual void SetHeight(float height) = 0;
  virtual bool Minimized() = 0;
  // True while the window really is the active window (it has the focus).
  virtual bool Active() = 0;
};

// What MainForm needs of the system around it.
class HostPlatform {
 public:
  virtual ~HostPlatform() = default;
  virtual bool EarlierInstanceRunning() = 0;
  // OK button only, no icon; returns when the user dismissed it.
  virtual void ShowMessageBox(const std::string& text, const std::string& caption) = 0;
  // Ends the program at once: no close handling follows.
  virtual void EndProgram() = 0;
  // An error nobody traps: report it and stop the program.
  virtual void RaiseError(const std::string& what) = 0;
  virtual void SetMessageFilterTimeout(std::uint32_t milliseconds) = 0;
  virtual float ScreenWidth() = 0;
  virtual float ScreenHeight() = 0;
  virtual void UnloadSplash() = 0;
};

class MainForm : public clsActiveEvents, public EventSink {
 public:
  // `commandText` is what follows the program name on its command line.
  MainForm(FormWindow& window, DispatchObject& mainControl1, HostPlatform& platform, std::string commandText);
  ~MainForm() override;

  // False when the program was ended during the load (second instance, or a
  // property write the control refused); the window must not be shown then.
  [[nodiscard]] bool Form_Load();
  // The window became, or stopped being, the active window of the program.
  void Form_Activate();
  void Form_Deactivate();
  void Form_Resize();
  // The window manager drew, changed or removed the window's frame, so the
  // outer height changed while the window kept its client height.
  void FrameChanged();
  // Before the window closes, whatever the reason. Never refuses.
  void Form_Unload();

  void cActive_Activate();
  void cActive_DeActivate();
  void MainControl1_HeightChanged();

  // clsActiveEvents
  void Activate() override { cActive_Activate(); }
  void DeActivate() override { cActive_DeActivate(); }
  // EventSink: the control's events by position.
  void FireEvent(int index) override;

  std::int16_t LastHeight = 0;
  std::unique_ptr<clsActive> cActive;

 private:
  [[nodiscard]] bool Put(DispId id, const Variant& value, const char* name);
  [[nodiscard]] bool ApplySwitches();

  FormWindow& window_;
  DispatchObject& mainControl1_;
  HostPlatform& platform_;
  std::string commandText_;
};

// "major.minor.revision", each in plain decimal.
std::string VersionText(int major, int minor, int revision);

}  // namespace host
