#pragma once
// The desktop session read through EWMH properties on the X root window.
#include "platform/desktop_session.h"

namespace kv::platform::x11 {

// Needs GTK initialised on an X11 display; main thread only.
class X11DesktopSession final : public DesktopSession {
 public:
  std::optional<ActiveWindow> active_window() override;
  std::optional<std::uint32_t> focused_window() override;
  std::optional<PointerLocation> pointer() override;
  bool activate(std::uint32_t window) override;
  std::int32_t own_pid() const override;
};

}  // namespace kv::platform::x11
