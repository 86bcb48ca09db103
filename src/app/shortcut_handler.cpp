/*
 * Maps a press of a registered global shortcut to ending or starting a capture; releases are
 * ignored, so one keystroke acts once.
 */
#include "app/shortcut_handler.h"

#include "capture/capture_end.h"
#include "capture/capture_start.h"

namespace kv::app {

void on_capture_shortcut(shell::App& app, const platform::Accelerator& shortcut, platform::ShortcutState state) {
  if (state != platform::ShortcutState::Pressed) return;
  if (shortcut.key == platform::Key::Escape)
    capture::end_capture(app);
  else
    capture::start_capture(app);
}

}  // namespace kv::app
