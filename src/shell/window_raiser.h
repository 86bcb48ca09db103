#pragma once
// How the program brings one of its windows to the front (its activation
// policy, the focus handed over); a subsystem that opens windows finds it in
// the app's state instead of knowing the program.
#include <functional>

#include "shell/app.h"

namespace kv::shell {

struct WindowRaiser {
  std::function<void(App&, Window&)> bring_forward;
};

// The managed raiser's way, or only the focus when the program keeps none.
inline void bring_forward(App& app, Window& window) {
  auto raiser = app.state_of<WindowRaiser>();
  if (raiser && raiser->bring_forward)
    raiser->bring_forward(app, window);
  else
    window.set_focus();
}

}  // namespace kv::shell
