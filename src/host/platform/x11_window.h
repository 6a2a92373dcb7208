#pragma once

// What the host needs of an X server beyond the toolkit: the frame a window
// manager draws around a window, and a window without any title. Plain xcb
// on a connection the caller owns; every call is bounded and never throws.

#include <cstdint>
#include <optional>

struct xcb_connection_t;

namespace platform {

using X11Window = std::uint32_t;
using X11Atom = std::uint32_t;

// Border widths in pixels that the window manager added around a window.
struct FrameExtents {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  bool operator==(const FrameExtents&) const = default;
};

// 0 when the name cannot be interned.
X11Atom InternAtom(xcb_connection_t* connection, const char* name);

// The root window of the screen `window` is on; 0 when it cannot be asked.
X11Window RootOf(xcb_connection_t* connection, X11Window window);

// True while an EWMH window manager announces itself on `root`.
bool WindowManagerRunning(xcb_connection_t* connection, X11Window root);

// The window's _NET_FRAME_EXTENTS; nullopt when it has none.
std::optional<FrameExtents> ReadFrameExtents(xcb_connection_t* connection, X11Window window);

// Asks a running window manager which frame it will give the not yet mapped
// `window`, and waits up to `timeoutMs` for its answer. nullopt without a
// window manager, when it does not offer the request, or on time-out.
std::optional<FrameExtents> RequestFrameExtents(xcb_connection_t* connection, X11Window window, int timeoutMs);

// Removes the window's title (WM_NAME, _NET_WM_NAME and their visible
// forms), so that neither a window manager nor a tool finds it by a title.
void ClearWindowTitle(xcb_connection_t* connection, X11Window window);

// True when `event` (an xcb_generic_event_t) reports a change or removal of
// property `atom` on `window`.
bool IsPropertyChange(const void* event, X11Window window, X11Atom atom);

}  // namespace platform
