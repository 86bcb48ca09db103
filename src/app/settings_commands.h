#pragma once
// The settings page's commands that read or change the settings: the live
// record, saving it, the example file name and the screenshots folder.
#include "app/command_dispatch.h"

namespace kv::app {

inline constexpr std::uint32_t kPreviewWidth = 800;
inline constexpr std::uint32_t kPreviewHeight = 500;
inline constexpr std::string_view kFolderPickerTitle = "Choose screenshot folder";

void get_settings(CommandCall& call);

// Decodes the page's record, refuses one it could not use or read back
// (check_settings_to_save), normalizes it, then in this order: the capture
// shortcut (when it changed; put back on refusal), the settings file, launch
// at login, the status-bar item, the live record. The first failure is the
// reply, and what was done before it stays done.
void save_settings(CommandCall& call);

void preview_file_name(CommandCall& call);
void pick_save_dir(CommandCall& call);
void open_save_dir(CommandCall& call);

}  // namespace kv::app
