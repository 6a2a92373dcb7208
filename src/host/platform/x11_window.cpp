#include "host/platform/x11_window.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace platform {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

Reply<xcb_get_property_reply_t> GetProperty(xcb_connection_t* c, X11Window window, X11Atom property, X11Atom type,
                                            std::uint32_t longs) {
  if (property == XCB_ATOM_NONE) return nullptr;
  const auto cookie = xcb_get_property(c, 0, window, property, type, 0, longs);
  return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(c, cookie, nullptr));
}

// The single window a root or check-window property names, else 0.
X11Window WindowProperty(xcb_connection_t* c, X11Window window, X11Atom property) {
  auto reply = GetProperty(c, window, property, XCB_ATOM_WINDOW, 1);
  if (reply == nullptr || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return 0;
  X11Window value = 0;
  std::memcpy(&value, xcb_get_property_value(reply.get()), sizeof value);
  return value;
}

bool Supports(xcb_connection_t* c, X11Window root, X11Atom wanted) {
  auto reply = GetProperty(c, root, InternAtom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 4096);
  if (reply == nullptr || reply->format != 32) return false;
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  const auto* atoms = static_cast<const X11Atom*>(xcb_get_property_value(reply.get()));
  for (int i = 0; i < count; ++i) {
    if (atoms[i] == wanted) return true;
  }
  return false;
}

}  // namespace

X11Atom InternAtom(xcb_connection_t* c, const char* name) {
  if (c == nullptr) return XCB_ATOM_NONE;
  const auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
  return reply != nullptr ? reply->atom : X11Atom{XCB_ATOM_NONE};
}

X11Window RootOf(xcb_connection_t* c, X11Window window) {
  if (c == nullptr) return 0;
  Reply<xcb_query_tree_reply_t> reply(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
  return reply != nullptr ? reply->root : 0;
}

bool WindowManagerRunning(xcb_connection_t* c, X11Window root) {
  if (c == nullptr) return false;
  // The check window names itself: a stale property left by a window
  // manager that died does not count.
  const X11Atom check = InternAtom(c, "_NET_SUPPORTING_WM_CHECK");
  const X11Window child = WindowProperty(c, root, check);
  return child != 0 && WindowProperty(c, child, check) == child;
}

std::optional<FrameExtents> ReadFrameExtents(xcb_connection_t* c, X11Window window) {
  if (c == nullptr) return std::nullopt;
  auto reply = GetProperty(c, window, InternAtom(c, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 4);
  if (reply == nullptr || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 16) {
    return std::nullopt;
  }
  std::uint32_t v[4];
  std::memcpy(v, xcb_get_property_value(reply.get()), sizeof v);
  return FrameExtents{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
}

std::optional<FrameExtents> RequestFrameExtents(xcb_connection_t* c, X11Window window, int timeoutMs) {
  const X11Window root = RootOf(c, window);
  if (root == 0 || !WindowManagerRunning(c, root)) return std::nullopt;
  const X11Atom request = InternAtom(c, "_NET_REQUEST_FRAME_EXTENTS");
  if (request == XCB_ATOM_NONE || !Supports(c, root, request)) return std::nullopt;

  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = request;
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(c);
  // The answer is a property on the window. The toolkit reads the events
  // of this connection on its own, so the property is polled, not awaited.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (auto extents = ReadFrameExtents(c, window)) return extents;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ClearWindowTitle(xcb_connection_t* c, X11Window window) {
  if (c == nullptr) return;
  for (const char* name : {"_NET_WM_NAME", "_NET_WM_VISIBLE_NAME"}) {
    xcb_delete_property(c, window, InternAtom(c, name));
  }
  xcb_delete_property(c, window, XCB_ATOM_WM_NAME);
  xcb_flush(c);
}

bool IsPropertyChange(const void* event, X11Window window, X11Atom atom) {
  const auto* generic = static_cast<const xcb_generic_event_t*>(event);
  if (generic == nullptr || (generic->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
  const auto* notify = static_cast<const xcb_property_notify_event_t*>(event);
  return notify->window == window && notify->atom == atom;
}

}  // namespace platform
