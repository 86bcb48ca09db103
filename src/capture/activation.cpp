#include "capture/activation.h"

namespace kv::capture {

void activate_app(shell::App& app) {
  if (!app.on_main_thread()) return;
  // An X11 program has no activation of its own apart from its windows: it
  // becomes active when one of them takes the focus, which every caller asks
  // for next. Nothing is hidden that would need unhiding.
}

}  // namespace kv::capture
