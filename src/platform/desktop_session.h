#pragma once
// What the capture needs to know about the desktop around the program: which
// window of which program is active, where the pointer is, and how to hand
// the focus back to another program's window.
#include <cstdint>
#include <optional>

namespace kv::platform {

struct ActiveWindow {
  std::uint32_t window = 0;  // the window system's number
  std::int32_t pid = 0;      // 0 when the window does not say
};

struct PointerLocation {
  double x = 0, y = 0;  // global, top-left origin
};

class DesktopSession {
 public:
  virtual ~DesktopSession() = default;
  // The active window, if it is shown: a minimised one is no longer in front.
  virtual std::optional<ActiveWindow> active_window() = 0;
  // The top-level window that holds the keyboard focus, read from the window
  // system itself: while a key grab is on (the shortcut's press), the toolkit
  // sees no window of its own as focused.
  virtual std::optional<std::uint32_t> focused_window() = 0;
  virtual std::optional<PointerLocation> pointer() = 0;
  // Asks the window manager to activate the window; false when it is gone or
  // no longer shown (a window minimised since is left alone).
  virtual bool activate(std::uint32_t window) = 0;
  virtual std::int32_t own_pid() const = 0;
};

}  // namespace kv::platform
