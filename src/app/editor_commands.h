#pragma once
// The editor page's commands and the opening of an image file from a page.
#include "app/command_dispatch.h"

namespace kv::app {

inline constexpr std::string_view kSaveDialogTitle = "Save screenshot";

// Sync: the calling window's registered image as EditorInfo, or "image not found".
void editor_info(app::CommandCall& call);
// Sync: the save dialog; replies the chosen path (with the configured format's
// extension added to a name without one) or null once the dialog closes.
void editor_pick_path(app::CommandCall& call);
// Sync: the open dialog; replies null once it has closed.
void open_image_in_editor_cmd(app::CommandCall& call);

// Tasks: the calling window's image as raw bytes, and the page's flattened
// result to the clipboard, the screenshots folder or the path in x-path.
void editor_image(app::CommandCall& call);
void editor_copy(app::CommandCall& call);
void editor_save(app::CommandCall& call);
void editor_write(app::CommandCall& call);

}  // namespace kv::app
