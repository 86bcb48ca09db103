/*
 * Puts a fresh set of capture, editor, menu and update objects into the program's state map. It
 * must run before code that looks them up, such as setup_app, which fetches the update items from
 * the map.
 */
#include "app/program_state.h"

#include "app/menus.h"
#include "capture/capture_state.h"
#include "editor/editor_windows.h"
#include "updates/update_checks.h"
#include "updates/update_status.h"

namespace kv::app {

void manage_program_state(shell::App& app) {
  shell::StateMap& state = app.state();
  state.manage(std::make_shared<capture::CaptureState>());
  state.manage(std::make_shared<editor::EditorWindows>());
  state.manage(std::make_shared<UpdateMenuItems>());
  state.manage(std::make_shared<updates::UpdateStatusSlot>());
  state.manage(std::make_shared<updates::PendingUpdateSlot>());
  state.manage(std::make_shared<updates::UpdateLock>());
  // Looked up at each offer, never held: the map owns the capture state.
  state.manage(std::make_shared<updates::CaptureUnderWay>(updates::CaptureUnderWay{[&app] {
    // A capture still starting counts as under way, not only one already showing.
    const capture::CaptureState& capture = capture::capture_state(app);
    return capture.capture_active.load() || capture.capture_starting.load();
  }}));
}

}  // namespace kv::app
