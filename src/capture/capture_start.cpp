/*
 * Turns a press of the capture shortcut into a running capture, or into the end of the one that
 * shows. It claims the starting flag, hides a focused settings window, lists the displays and
 * posts the overlays' showing to the main loop with that list. A failure to list them releases the
 * flag and is reported through a posted message.
 */
#include "capture/capture_start.h"

#include "capture/activation.h"
#include "capture/capture_end.h"
#include "capture/capture_state.h"
#include "capture/overlay_windows.h"
#include "platform/displays.h"
#include "platform/message_dialogs.h"

namespace kv::capture {

bool screen_capture_allowed() {
  return true;  // X11 lets any client read the screen: always granted
}
bool request_screen_capture() {
  return true;  // nothing to ask for, see above
}

void show_capture_failed(shell::App& app, const std::string& error) {
  if (auto dialogs = app.state_of<platform::MessageDialogs>())
    dialogs->show_message("Korvendal", "Capture failed:\n" + error);
}

void post_capture_failed(shell::App& app, std::string error) {
  // The closure owns the text, because the caller's string may be gone when it runs.
  app.post([&app, error = std::move(error)] { show_capture_failed(app, error); });
}

void start_capture(shell::App& app) {
  CaptureState& s = capture_state(app);
  if (s.capture_active) {
    end_capture(app);
    return;
  }
  // Test and set in one step, so a second press during a start returns here without disturbing the
  // first.
  if (s.capture_starting.exchange(true)) return;

  if (!screen_capture_allowed()) {
    s.capture_starting = false;
    bool granted = request_screen_capture();
    if (auto dialogs = app.state_of<platform::MessageDialogs>())
      dialogs->show_message("Korvendal — Screen Recording required",
                            granted ? "Screen recording access was granted. Press the shortcut again to capture."
                                    : "Korvendal needs Screen Recording permission.\n\nEnable it in System Settings → "
                                      "Privacy & Security → Screen Recording, then quit and reopen Korvendal.");
    return;
  }

  bool hidden = false;
  if (auto settings = app.get_window("settings");
      settings && settings->is_visible() && window_has_focus(app, *settings)) {
    settings->hide();
    hidden = true;
  }
  // Written on every start that gets this far, false included, so that restore_after_capture does
  // not show a settings window for an earlier capture's sake.
  s.settings_hidden_for_capture = hidden;

  auto displays = app.state_of<platform::Displays>();
  auto list =
      displays ? displays->list_displays() : Result<std::vector<platform::DisplayInfo>>(fail("no display service"));
  if (!list) {
    // Left set, this would make each later press return at the exchange above.
    s.capture_starting = false;
    post_capture_failed(app, list.error());
    return;
  }
  app.post([&app, list = std::move(*list)] { show_overlays(app, list); });
}

}  // namespace kv::capture
