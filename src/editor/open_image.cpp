/*
 * Carries a chosen image file from the dialog to an editor window. The dialog's callback starts a
 * detached loader; the loader decodes and posts either the image or an error text through the run,
 * and that posted step opens the window or shows the box.
 */
#include "editor/open_image.h"

#include <system_error>
#include <thread>

#include "editor/editor_windows.h"
#include "editor/image_decode.h"
#include "output/path_names.h"
#include "platform/message_dialogs.h"

namespace kv::editor {

platform::OpenFileRequest open_image_request() {
  return {std::string(kOpenImageTitle), {{"Images", {"png", "jpg", "jpeg", "gif", "bmp", "webp"}}}};
}

namespace {

void start_loader(shell::App& app, std::string path) {
  try {
    // editor_run(app) is evaluated here, on the calling thread, before the new thread exists. The
    // thread owns its copy of the path, as nothing joins it.
    std::thread([&app, path = std::move(path), run = editor_run(app)] {
      load_image_for_editor(app, path, *run);
    }).detach();
  } catch (const std::system_error& e) {
    // Out of threads: the same box as any other failure.
    show_open_image_error(app, e.what());
  }
}

}  // namespace

void open_image_in_editor(shell::App& app, std::function<void()> closed) {
  if (!app.on_main_thread()) {
    app.post([&app, closed = std::move(closed)]() mutable { open_image_in_editor(app, std::move(closed)); });
    return;
  }
  auto dialogs = app.state_of<platform::FileDialogs>();
  // `closed` runs even when there is no dialog to show, so a caller waiting for it is not left
  // hanging.
  if (!dialogs) {
    if (closed) closed();
    return;
  }
  dialogs->choose_file_to_open(open_image_request(),
                               [&app, closed = std::move(closed)](std::optional<std::string> chosen) {
                                 if (chosen) start_loader(app, std::move(*chosen));
                                 if (closed) closed();
                               });
}

void load_image_for_editor(shell::App& app, const std::string& path, EditorRun& run) {
  auto decoded = decode_image_file(path);
  // The window is opened from the main thread, where nothing waits for the
  // loop; a quit meanwhile drops the image.
  std::shared_ptr<const RgbaBitmap> image;
  std::string err;
  if (decoded)
    image = std::make_shared<const RgbaBitmap>(std::move(*decoded));
  else
    err = std::move(decoded.error());
  // The name is worked out now, because `path` belongs to the loader thread, which may have ended
  // before the posted step runs.
  run.post(app, [&app, image = std::move(image), err = std::move(err), name = output::file_name_of(path)] {
    if (!image) return show_open_image_error(app, err);
    if (auto opened = open_editor_window(app, image, name, 1.0); !opened) show_open_image_error(app, opened.error());
  });
}

void show_open_image_error(shell::App& app, const std::string& err) {
  if (auto dialogs = app.state_of<platform::MessageDialogs>())
    dialogs->show_message(std::string(kProductName), "Couldn't open the image:\n" + err);
}

}  // namespace kv::editor
