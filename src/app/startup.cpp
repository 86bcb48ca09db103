/*
 * Brings the program up and answers the events that follow: exit and reopen requests, closed
 * windows and launches of a second instance. setup_or_exit runs the setup and, only if it
 * succeeds, lets LaterLaunches pass on what it has heard. Setup builds the menus and status-bar
 * item first, since only they can fail it, and then starts the overlays, shortcut, update work and
 * perhaps the settings window. Several paths end in the same step, opening the settings window.
 */
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>

#include "app/menus.h"
#include "app/status_bar_item.h"
#include "app/windows.h"
#include "capture/overlay_windows.h"
#include "editor/editor_windows.h"
#include "platform/login_item.h"
#include "shell/window_raiser.h"
#include "state/app_state.h"
#include "state/settings_file.h"
#include "updates/signed_updater.h"
#include "updates/update_checks.h"
#include "updates/update_status.h"

namespace kv::app {

bool launched_at_login(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--autostart") return true;
  return false;
}

// Both flags can be true together; setup_app then lets the first run decide.
SetupFlags setup_flags(const state::Settings& loaded, const std::vector<std::string>& args) {
  return {!loaded.first_run_done, launched_at_login(args)};
}

namespace {

// The login item follows the setting at every start; every answer is ignored.
void align_login_item(shell::App& app, bool autostart) {
  auto item = app.state_of<platform::LoginItem>();
  if (!item) return;
  // Enabling is not preceded by a question, but disabling happens only when the item is known to
  // be enabled.
  if (autostart) {
    (void)item->enable();
  } else if (auto enabled = item->is_enabled(); enabled && *enabled) {
    (void)item->disable();
  }
}

}  // namespace

// The objects of manage_program_state and the AppState must already be in the state map.
Status setup_app(SetupFlags flags, shell::App& app) {
  auto state = app.state_of<state::AppState>();
  if (!state) return fail("the application state is missing");

  app.set_activation_policy(shell::ActivationPolicy::Accessory);
  app.state().manage(std::make_shared<shell::WindowRaiser>(shell::WindowRaiser{bring_window_forward}));

  // Only the menus and the status-bar item may end start-up.
  auto bar = app_menu(update_menu_items(app));
  if (!bar) return fail(bar.error());
  // Listening starts before the "idle" status is published below, so that event already reaches
  // the items.
  follow_update_status(app, update_menu_items(app));
  if (auto installed = app.set_app_menu(std::move(*bar)); !installed) return fail(installed.error());
  if (auto item = build_status_bar_item(app); !item) return fail(item.error());
  set_tray_visible(app, state->copy_settings().show_tray_icon);

  capture::prewarm_overlays(app);

  std::string shortcut = state->copy_settings().shortcut;
  // A shortcut that cannot be registered, perhaps because another program has it, is only
  // reported; captures can still be started from the menus.
  if (auto ok = register_capture_shortcut(app, shortcut); !ok)
    std::fprintf(stderr, "failed to register shortcut '%s': %s\n", shortcut.c_str(), ok.error().c_str());

  align_login_item(app, state->copy_settings().autostart);

  updates::publish_update_status(app, [](updates::UpdateStatus& s) { s.state = "idle"; });
  // Before any install of this run: what a killed install left goes.
  app.tasks().spawn(
      [&app] {
        // The lock is held until the task ends, so tidying cannot overlap other work done under
        // the update lock.
        auto held = updates::update_lock(app).lock();
        updates::tidy_install_folder();
      },
      "update leftovers");
  updates::start_auto_check_loop(app);

  // The first run opens the settings window even with "--autostart". Later starts open it only
  // without that argument, so a login start stays in the background.
  if (flags.first_run) {
    open_settings_window(app);
    // The lock is held through the write, so the record cannot change between setting the flag and
    // saving it. The result is ignored: if the write fails, the next start counts as a first run
    // again.
    std::lock_guard lock(state->mutex);
    state->current_settings.first_run_done = true;
    (void)state::write_settings_file(state->current_settings);
  } else if (!flags.launched_at_login) {
    open_settings_window(app);
  }
  return {};
}

// Before the shell runs, a newer launch replaces the kept one. Afterwards each launch becomes a
// task of its own, with its arguments moved into it.
void LaterLaunches::heard(std::vector<std::string> args, std::string cwd) {
  std::lock_guard lock(mutex_);
  if (!app_) {
    kept_ = Launch{std::move(args), std::move(cwd)};
    return;
  }
  // Off the guard's thread, which goes on hearing other launches.
  shell::App* app = app_;
  app->tasks().spawn([app, args = std::move(args), cwd = std::move(cwd)] { on_second_instance(*app, args, cwd); },
                     "second launch");
}

// Storing the shell and taking the kept launch happen under one lock, so a launch heard at that
// moment is either kept and answered here or sees app_ and starts a task. The answer itself comes
// after the lock is released, so opening a window does not block heard().
void LaterLaunches::shell_running(shell::App& app) {
  std::optional<Launch> kept;
  {
    std::lock_guard lock(mutex_);
    app_ = &app;
    kept = std::exchange(kept_, std::nullopt);
  }
  if (kept) on_second_instance(app, kept->args, kept->cwd);
}

// With app_ null again, a later launch is merely kept, and no new task gets a pointer to the
// shell.
void LaterLaunches::shell_stopped() {
  std::lock_guard lock(mutex_);
  app_ = nullptr;
}

void setup_or_exit(SetupFlags flags, shell::App& app, LaterLaunches& later) {
  if (auto ok = setup_app(flags, app); !ok) {
    std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
    std::fflush(stderr);
    // Ends the process at once, without destructors or exit handlers, which is why stderr is
    // flushed by hand.
    std::_Exit(kFatalExitStatus);
  }
  later.shell_running(app);
}

void on_run_event(shell::App& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::ExitRequested:
      // Closing windows never ends the program; only an exit with a code does.
      if (!event.exit_code)
        event.prevent_exit();
      else
        editor::stop_editor_work(app);
      break;
    case shell::RunEvent::Kind::Reopen:
      // With a window already visible, reopening needs nothing from the program.
      if (!event.has_visible_windows) open_settings_window(app);
      break;
  }
}

// The arguments and folder of the later launch are not used; any such launch shows the settings
// window.
void on_second_instance(shell::App& app, const std::vector<std::string>&, const std::string&) {
  open_settings_window(app);
}

// Acts only once a window is destroyed. An editor's image is forgotten before memory is given
// back, so its memory can be part of that. The policy is then updated for editor, settings and
// updater windows; other windows, identified by label, leave it alone.
void on_window_event(shell::App& app, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::Destroyed) return;
  const std::string& label = event.label;
  if (label.starts_with(editor::kEditorPrefix)) {
    editor::forget_editor_image(app, label);
    capture::give_back_memory_unless_due(app);
  }
  // Left out by label, for a shell that still lists the window while it tells of its end.
  if (label.starts_with(editor::kEditorPrefix) || label == "settings" || label == "updater")
    update_activation_policy(app, label);
}

}  // namespace kv::app
