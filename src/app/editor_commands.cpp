/*
 * Answers the editor's calls: it describes the window's image, sends its pixels, and copies, saves
 * or writes the image a page sends back. Incoming images are raw body bytes with their size in
 * headers, read through image_of. Saving under a chosen name takes two calls: editor_pick_path
 * shows the dialog and replies a path, then editor_write receives a path in its headers together
 * with the pixels. Failures go back as the rejection text.
 */
#include "app/editor_commands.h"

#include "core/utf8_text.h"
#include "editor/editor_windows.h"
#include "editor/image_exchange.h"
#include "editor/open_image.h"
#include "output/file_name_pattern.h"
#include "output/image_file_writer.h"
#include "output/image_format.h"
#include "output/path_names.h"
#include "output/screenshots_folder.h"
#include "platform/clipboard.h"
#include "platform/file_dialogs.h"
#include "state/app_state.h"

namespace kv::app {

namespace {

Result<RgbaBitmap> image_of(const app::CommandCall& call) {
  const auto& inv = call.invocation;
  return editor::image_from_request(inv.body, inv.raw, inv.headers);
}

state::Settings live_settings(shell::App& app) {
  auto state = app.state_of<state::AppState>();
  // Returns a copy, so callers work from one consistent set of values without holding the state's
  // lock; without a state they get the defaults.
  return state ? state->copy_settings() : state::Settings{};
}

// The file a path names, without the trailing separators and "." components
// that do not change it: "/tmp/shot.jpeg/" is the file /tmp/shot.jpeg.
std::string file_path_of(const std::string& path) {
  auto name = output::last_path_name(path);
  if (!name) return path;
  // The name must be a view into `path` itself for this subtraction to hold. In "/tmp/shot.jpeg/"
  // it starts at 5 and is 9 long, so the cut falls at 14, before the slash.
  const std::size_t end = static_cast<std::size_t>(name->data() - path.data()) + name->size();
  return path.substr(0, end);
}

std::vector<platform::FileTypeFilter> save_filters(bool jpeg_first) {
  platform::FileTypeFilter png{"PNG image", {"png"}}, jpeg{"JPEG image", {"jpg", "jpeg"}};
  if (jpeg_first) return {jpeg, png};
  return {png, jpeg};
}

}  // namespace

void editor_info(app::CommandCall& call) {
  // The callback owns its own copy of the reply, so it does not depend on `call` still existing
  // when it runs.
  editor::when_editor_image(*call.app, call.window_label(), [reply = call.reply](const editor::EditorImage* e) mutable {
    if (!e) return reply.reject(std::string(editor::kImageNotFound));
    reply.resolve_json_text(editor::editor_info_json({e->image->width, e->image->height, e->scale, e->title}));
  });
}

void editor_pick_path(app::CommandCall& call) {
  auto width = call.u32_arg("width");
  if (!width) return call.reply.reject(width.error());
  auto height = call.u32_arg("height");
  if (!height) return call.reply.reject(height.error());
  auto dialogs = call.app->state_of<platform::FileDialogs>();
  // Without a dialog service the page gets null, the same answer as when the user cancels.
  if (!dialogs) return call.reply.resolve(nullptr);

  const state::Settings settings = live_settings(*call.app);
  const std::string name = output::expand_file_name_pattern(settings.filename_pattern, *width, *height);
  const std::string ext(output::file_extension_for_setting(settings.image_format));
  platform::SaveFileRequest request{std::string(kSaveDialogTitle), settings.save_dir, name + "." + ext,
                                    save_filters(ext == "jpg")};
  dialogs->choose_file_to_save(request, [reply = call.reply, ext](std::optional<std::string> chosen) mutable {
    if (!chosen) return reply.resolve(nullptr);
    // A file path may hold bytes that are not UTF-8, which a JSON reply cannot carry, so the text
    // is converted last, after the extension rule.
    reply.resolve(to_utf8_lossy(editor::with_default_extension(std::move(*chosen), ext)));
  });
}

void open_image_in_editor_cmd(app::CommandCall& call) {
  editor::open_image_in_editor(*call.app, [reply = call.reply]() mutable { reply.resolve(nullptr); });
}

void editor_image(app::CommandCall& call) {
  editor::when_editor_image(*call.app, call.window_label(), [reply = call.reply](const editor::EditorImage* e) mutable {
    if (!e) return reply.reject(std::string(editor::kImageNotFound));
    // The registry's pixels never change: the reply reads them where they are.
    const auto& pixels = e->image->pixels;
    // The span does not own the bytes, so e->image is handed over with it to keep them alive for
    // the reply.
    reply.resolve_kept_bytes(e->image, std::span<const unsigned char>(pixels.data(), pixels.size()));
  });
}

void editor_copy(app::CommandCall& call) {
  auto image = image_of(call);
  if (!image) return call.reply.reject(image.error());
  auto clipboard = call.app->state_of<platform::Clipboard>();
  if (!clipboard) return call.reply.reject("the clipboard is not available");
  // The pixels are moved rather than copied, so `image` must not be used after this.
  if (auto copied = clipboard->copy_image(std::make_shared<const RgbaBitmap>(std::move(*image))); !copied)
    return call.reply.reject(copied.error());
  call.reply.resolve("Copied to clipboard");
}

void editor_save(app::CommandCall& call) {
  auto image = image_of(call);
  if (!image) return call.reply.reject(image.error());
  const state::Settings s = live_settings(*call.app);
  auto saved = output::save_to_folder(*image, {s.save_dir, s.filename_pattern, s.image_format, s.jpeg_quality});
  if (!saved) return call.reply.reject(saved.error());
  call.reply.resolve("Saved " + output::file_name_of(saved->string()));
}

void editor_write(app::CommandCall& call) {
  auto path = editor::target_path_of(call.invocation.headers);
  if (!path) return call.reply.reject(path.error());
  // The path comes from the page's header and need not be the one the dialog returned, so the
  // extension is checked here, before the body is turned into an image.
  if (!editor::has_image_extension(*path)) return call.reply.reject("choose a .png or .jpg file name");
  auto image = image_of(call);
  if (!image) return call.reply.reject(image.error());
  std::uint8_t quality = 90;
  if (auto state = call.app->state_of<state::AppState>()) {
    // The lock covers just this read and is released before the slow encoding and writing; without
    // a state the quality stays 90.
    std::lock_guard lock(state->mutex);
    quality = state->current_settings.jpeg_quality;
  }
  if (auto written = output::write_image_file(*image, file_path_of(*path), quality); !written)
    return call.reply.reject(written.error());
  call.reply.resolve("Saved " + output::file_name_of(*path));
}

}  // namespace kv::app
