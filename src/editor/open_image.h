#pragma once
// Opening image files in the editor: the open dialog on the main thread, then
// a loader thread of its own per chosen file, so that decoding a large file
// never stops the event loop. Failures have no page to go to: they show in a
// message box.
#include <functional>
#include <string>
#include <string_view>

#include "editor/editor_windows.h"
#include "platform/file_dialogs.h"
#include "shell/app.h"

namespace kv::editor {

inline constexpr std::string_view kOpenImageTitle = "Open image in Korvendal editor";
inline constexpr std::string_view kProductName = "Korvendal";

platform::OpenFileRequest open_image_request();

// Main thread (posted there from elsewhere). `closed`, when given, runs on the
// main thread once the dialog has gone, chosen or not.
void open_image_in_editor(shell::App& app, std::function<void()> closed = {});

// The loader thread's body: decode, then open the editor window at scale 1
// from the main thread; any failure goes to the main thread's message box.
// Once `run` has stopped it touches nothing of `app`, which may be gone by then.
void load_image_for_editor(shell::App& app, const std::string& path, EditorRun& run);

// "Couldn't open the image:\n{err}" in a box titled "Korvendal". Main thread.
void show_open_image_error(shell::App& app, const std::string& err);

}  // namespace kv::editor
