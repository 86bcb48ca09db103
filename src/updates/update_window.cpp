/*
 * Looks the update window up by its label and raises it, or builds a small fixed-size one, so
 * repeated calls do not open a second.
 */
#include "updates/update_window.h"

#include <cstdio>

#include "shell/window_raiser.h"

namespace kv::updates {

void show_update_window(shell::App& app) {
  if (auto window = app.get_window(kUpdateWindowLabel)) {
    window->unminimize();
    window->show();
    shell::bring_forward(app, *window);
    return;
  }
  shell::WindowOptions o;
  o.label = std::string(kUpdateWindowLabel);
  o.page = "update.html";
  o.title = "Korvendal Update";
  o.inner_size = {460, 340};
  o.resizable = false;
  o.minimizable = false;
  o.maximizable = false;
  o.center = true;
  auto built = app.build_window(o);
  if (!built) {
    // The caller gets no result, so a failed build is only reported on stderr.
    std::fprintf(stderr, "update window: %s\n", built.error().c_str());
    return;
  }
  shell::bring_forward(app, **built);
}

}  // namespace kv::updates
