/*
 * Answers the settings page's commands, each ending in one resolve or reject of the call's reply.
 * The live settings sit in the shared AppState behind its mutex; handlers work on copies, and only
 * save_settings changes the record. Saving checks everything first, then applies the changes step
 * by step and replaces the live record last. The folder picker replies later, from its own
 * callback.
 */
#include "app/settings_commands.h"

#include "app/tray_visibility.h"
#include "app/windows.h"
#include "core/utf8_text.h"
#include "output/file_name_pattern.h"
#include "output/image_format.h"
#include "output/screenshots_folder.h"
#include "platform/folder_picker.h"
#include "platform/login_item.h"
#include "state/app_state.h"
#include "state/settings_decoding.h"
#include "state/settings_file.h"

namespace kv::app {

namespace {

constexpr std::string_view kNoState = "the application state is missing";

// Copies one string field, chosen by member pointer, so the lock is gone before the caller starts
// slow work with the value.
std::string live_field(state::AppState& state, std::string state::Settings::*field) {
  std::lock_guard lock(state.mutex);
  return state.current_settings.*field;
}

// Asked on every save. The item changes only when it disagrees with the
// setting; a question that fails leaves it alone and is not reported.
Status align_login_item(shell::App& app, bool autostart) {
  auto item = app.state_of<platform::LoginItem>();
  // With no login item managed there is nothing to align, and that counts as success, so the save
  // goes on.
  if (!item) return {};
  auto enabled = item->is_enabled();
  if (!enabled) return {};
  if (autostart && !*enabled) return item->enable();
  if (!autostart && *enabled) return item->disable();
  return {};
}

}  // namespace

void get_settings(CommandCall& call) {
  auto state = call.app->state_of<state::AppState>();
  if (!state) return call.reply.reject(std::string(kNoState));
  call.reply.resolve_json_text(state::settings_to_reply_json(state->copy_settings()));
}

void save_settings(CommandCall& call) {
  auto arg = call.json_arg("settings");
  if (!arg) return call.reply.reject(arg.error());
  auto decoded = state::settings_from_json(*arg, state::default_settings());
  if (!decoded) return call.reply.reject(call.invalid_arg("settings", decoded.error()));
  shell::App& app = *call.app;
  auto state = app.state_of<state::AppState>();
  if (!state) return call.reply.reject(std::string(kNoState));
  // A record it could not use or read back changes nothing, the shortcut included.
  if (auto usable = state::check_settings_to_save(*decoded); !usable) return call.reply.reject(usable.error());

  // Normalized before the comparison below, so the shortcut that is compared, registered, written
  // and made live is one and the same text.
  const state::Settings next = state::normalize_settings(std::move(*decoded));
  const std::string old_shortcut = live_field(*state, &state::Settings::shortcut);

  // An unchanged shortcut is not registered again, so saving other settings cannot fail on it.
  if (next.shortcut != old_shortcut) {
    // The old shortcut is registered again when the new one is refused, and the page gets the
    // refusal of the new one. Nothing has been written at this point.
    if (auto registered = register_capture_shortcut(app, next.shortcut); !registered) {
      (void)register_capture_shortcut(app, old_shortcut);
      return call.reply.reject(registered.error());
    }
  }
  // From here on a changed shortcut stays registered whatever fails.
  if (auto written = state::write_settings_file(next); !written) return call.reply.reject(written.error());
  if (auto aligned = align_login_item(app, next.autostart); !aligned) return call.reply.reject(aligned.error());
  // Optional: without a managed TrayVisibility the save continues, and the setting is still
  // stored.
  if (auto tray = app.state_of<TrayVisibility>()) tray->set_tray_visible(next.show_tray_icon);
  {
    // Reached only once the file is written and the login item agrees. After an earlier failure,
    // get_settings still returns the old record. The lock covers just this assignment, not the
    // file or system calls above.
    std::lock_guard lock(state->mutex);
    state->current_settings = state::clone_settings(next);
  }
  call.reply.resolve_json_text(state::settings_to_reply_json(next));
}

void preview_file_name(CommandCall& call) {
  auto pattern = call.text_arg("pattern");
  if (!pattern) return call.reply.reject(pattern.error());
  auto format = call.text_arg("format");
  if (!format) return call.reply.reject(format.error());
  // A blank pattern previews the default one, so the page shows a usable name while the field is
  // empty. The view may point into pattern, which must stay alive until the name has been
  // expanded.
  const std::string_view used =
      state::is_blank_text(*pattern) ? state::kDefaultFilenamePattern : std::string_view(*pattern);
  const std::string name = output::expand_file_name_pattern(used, kPreviewWidth, kPreviewHeight);
  // The extension is added after expansion, so the pattern itself does not contain it.
  call.reply.resolve(name + "." + std::string(output::file_extension_for_setting(*format)));
}

void pick_save_dir(CommandCall& call) {
  auto state = call.app->state_of<state::AppState>();
  auto picker = call.app->state_of<platform::FolderPicker>();
  // A missing state or picker gets the same null as a cancelled dialog, so the page simply keeps
  // its folder.
  if (!state || !picker) return call.reply.resolve(nullptr);
  const std::string start = live_field(*state, &state::Settings::save_dir);
  // Answered from the picker's response: the page call does not hold the
  // main loop while the user looks for a folder.
  picker->pick_folder(std::string(kFolderPickerTitle), start,
                      [reply = call.reply](std::optional<std::string> chosen) mutable {
                        if (!chosen) return reply.resolve(nullptr);
                        // A path is bytes and need not be valid UTF-8, while the reply is text, so
                        // it is converted before it is sent.
                        reply.resolve(to_utf8_lossy(*chosen));
                      });
}

void open_save_dir(CommandCall& call) {
  auto state = call.app->state_of<state::AppState>();
  if (!state) return call.reply.reject(std::string(kNoState));
  // Unlike the same menu item, this command reports a failure to open the folder to the page.
  if (auto opened = output::open_folder(live_field(*state, &state::Settings::save_dir)); !opened)
    return call.reply.reject(opened.error());
  call.reply.resolve(nullptr);
}

}  // namespace kv::app
