#include "capture/activation.h"

#include "platform/desktop_session.h"

namespace kv::capture {

void activate_app(shell::App& app) {
  if (!app.on_main_thread()) return;
  // An X11 program has no activation of its own apart from its windows: it
  // becomes active when one of them takes the focus, which every caller asks
  // for next. Nothing is hidden that would need unhiding.
}

bool window_has_focus(shell::App& app, shell::Window& window) {
  if (window.is_focused()) return true;
  auto session = app.state_of<platform::DesktopSession>();
  auto focused = session ? session->focused_window() : std::nullopt;
  return focused && *focused != 0 && *focused == window.native_id();
}

}  // namespace kv::capture
