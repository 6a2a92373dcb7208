#pragma once

// Per-window message dispatch in the shape of the Windows window services:
// every window has one replaceable procedure, messages go through whatever
// procedure is current, and windows carry named pointer-sized properties.
// On Linux this is an in-process table; on Windows the same calls go to
// user32 (the wide, pointer-sized forms) on real windows.
//
// Handles, procedure addresses and property values are pointer-sized here,
// because a 32-bit field cannot hold an address on a 64-bit system.
//
// Single-threaded: call only from the thread that owns the windows. Calls
// may nest (a procedure may send messages or exchange procedures).

#include <cstdint>

namespace platform {

using WindowHandle = std::uintptr_t;
using LongPtr = std::intptr_t;
// Window procedures use the platform's callback convention (stdcall on 32-bit Windows).
#if defined(_WIN32)
#define PLATFORM_CALLBACK __stdcall
#else
#define PLATFORM_CALLBACK
#endif
using WndProc = LongPtr(PLATFORM_CALLBACK*)(WindowHandle hWnd, std::uint32_t uMsg, std::uintptr_t wParam,
                                            LongPtr lParam);

inline constexpr int kGwlWndProc = -4;
inline constexpr std::uint32_t kWmActivate = 0x0006;
inline constexpr std::uint32_t kWmActivateApp = 0x001C;
// wParam of an activation message: low word state, high word non-zero when minimised.
inline constexpr std::uintptr_t kWaInactive = 0;
inline constexpr std::uintptr_t kWaActive = 1;
inline constexpr std::uintptr_t kWaClickActive = 2;

// A procedure as the pointer-sized value the table and properties store.
LongPtr ProcAddress(WndProc proc);

// Registers a window whose own procedure is `original` (the end of every
// chain). Yields its handle, never 0. On Windows: a real hidden window.
WindowHandle CreateWindowEntry(WndProc original);
// Forgets the window with its procedure and properties.
void DestroyWindowEntry(WindowHandle hWnd);

// With kGwlWndProc: makes `value` the window's procedure and yields the
// previous one. Yields 0 for an unknown window or another index.
LongPtr SetWindowLongA(WindowHandle hWnd, int index, LongPtr value);
// Yields the window's current procedure (kGwlWndProc), else 0.
LongPtr GetWindowLongA(WindowHandle hWnd, int index);

// Runs `proc` for the message; a null procedure yields 0.
LongPtr CallWindowProcA(LongPtr proc, WindowHandle hWnd, std::uint32_t uMsg, std::uintptr_t wParam, LongPtr lParam);

// Sends the message through the window's current procedure; 0 for an unknown window.
LongPtr SendMessageA(WindowHandle hWnd, std::uint32_t uMsg, std::uintptr_t wParam, LongPtr lParam);

// Named properties. SetPropA yields false for an unknown window; GetPropA
// yields 0 when the property is absent; RemovePropA yields the removed value
// (0 when absent).
bool SetPropA(WindowHandle hWnd, const char* name, LongPtr value);
LongPtr GetPropA(WindowHandle hWnd, const char* name);
LongPtr RemovePropA(WindowHandle hWnd, const char* name);
// How many properties the window carries (0 for an unknown window).
int PropCount(WindowHandle hWnd);

}  // namespace platform
