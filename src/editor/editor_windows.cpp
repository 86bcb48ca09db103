#include "editor/editor_windows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>

#include "platform/displays.h"
#include "shell/window_raiser.h"

namespace kv::editor {

namespace {

constexpr std::string_view kImageNotFound = "image not found";
constexpr shell::Size kFallbackCap{1440, 900};
constexpr shell::Size kMinimumInner{820, 520};
constexpr shell::Size kWindowMinimum{640, 400};
// Room around the image for the page's margins and its three bars (tools,
// style, status), so that an image that fits on the screen opens at 100 %.
constexpr double kSideRoom = 48, kTopRoom = 50 + 40 + 30 + 48;

std::optional<ScreenSize> primary_screen_here(shell::App& app) {
  auto displays = app.state_of<platform::Displays>();
  if (!displays) return std::nullopt;
  auto listed = displays->list_displays();
  if (!listed || listed->empty()) return std::nullopt;
  const platform::DisplayInfo& d = platform::primary_display_of(*listed);
  return ScreenSize{double(d.pixels.width), double(d.pixels.height), d.scale};
}

}  // namespace

std::string editor_info_json(const EditorInfo& info) {
  nlohmann::ordered_json j;
  j["width"] = info.width;
  j["height"] = info.height;
  j["scale"] = info.scale;
  j["title"] = info.title;
  return j.dump();
}

void EditorWindows::reset() {
  std::lock_guard lock(mutex);
  images.clear();
  counter = 1;
}

EditorWindows& editor_windows() {
  static EditorWindows windows;
  return windows;
}

std::string editor_title(std::string_view name, std::uint32_t width, std::uint32_t height) {
  return std::string(name) + " \u2014 " + std::to_string(width) + " \u00d7 " + std::to_string(height);
}

double stored_scale(double scale) {
  return std::isfinite(scale) && scale > 0 ? scale : 1.0;
}

shell::Size editor_size_cap(const std::optional<ScreenSize>& primary) {
  if (!primary || !(primary->scale > 0)) return kFallbackCap;
  return {primary->pixel_width / primary->scale * 0.92, primary->pixel_height / primary->scale * 0.88};
}

shell::Size editor_inner_size(std::uint32_t w, std::uint32_t h, double scale, shell::Size cap) {
  const double natural_w = double(w) / scale + kSideRoom;
  const double natural_h = double(h) / scale + kTopRoom;
  // The minimum wins over a cap below it.
  return {std::max(std::min(std::max(natural_w, kMinimumInner.width), cap.width), kMinimumInner.width),
          std::max(std::min(std::max(natural_h, kMinimumInner.height), cap.height), kMinimumInner.height)};
}

std::optional<ScreenSize> primary_screen(shell::App& app) {
  if (app.on_main_thread()) return primary_screen_here(app);
  auto answer = std::make_shared<std::promise<std::optional<ScreenSize>>>();
  auto future = answer->get_future();
  app.post([&app, answer] { answer->set_value(primary_screen_here(app)); });
  return future.get();
}

Result<std::shared_ptr<shell::Window>> open_editor_window(shell::App& app, std::shared_ptr<const RgbaBitmap> image,
                                                          std::string_view name, double scale) {
  EditorWindows& windows = editor_windows();
  const std::string label = std::string(kEditorPrefix) + std::to_string(windows.counter.fetch_add(1));
  const std::uint32_t width = image->width, height = image->height;
  const std::string title = editor_title(name, width, height);
  scale = stored_scale(scale);
  {
    std::lock_guard lock(windows.mutex);
    windows.images.insert_or_assign(label, EditorImage{std::move(image), title, scale});
  }

  shell::WindowOptions o;
  o.label = label;
  o.page = "editor.html";
  o.title = title;
  o.inner_size = editor_inner_size(width, height, scale, editor_size_cap(primary_screen(app)));
  o.min_size = kWindowMinimum;
  o.focused = true;
  // A drag repaints a small part of a canvas as large as the image.
  o.hardware_acceleration = false;
  auto built = app.build_window(o);
  if (!built) {
    forget_editor_image(label);
    return fail(built.error());
  }
  shell::bring_forward(app, **built);
  return built;
}

void forget_editor_image(std::string_view label) {
  EditorWindows& windows = editor_windows();
  std::shared_ptr<const RgbaBitmap> released;  // freed after the lock
  std::lock_guard lock(windows.mutex);
  if (auto it = windows.images.find(label); it != windows.images.end()) {
    released = std::move(it->second.image);
    windows.images.erase(it);
#ifdef KV_EDITOR_TEST_HOOKS
    // Test builds: for scripts that see the window go but not the registry.
    std::fprintf(stderr, "editor image forgotten: %.*s\n", int(label.size()), label.data());
    std::fflush(stderr);
#endif
  }
}

Result<EditorInfo> editor_info_of(std::string_view label) {
  EditorWindows& windows = editor_windows();
  std::lock_guard lock(windows.mutex);
  auto it = windows.images.find(label);
  if (it == windows.images.end()) return fail(std::string(kImageNotFound));
  const EditorImage& e = it->second;
  return EditorInfo{e.image->width, e.image->height, e.scale, e.title};
}

Result<std::shared_ptr<const RgbaBitmap>> editor_image_of(std::string_view label) {
  EditorWindows& windows = editor_windows();
  std::lock_guard lock(windows.mutex);
  auto it = windows.images.find(label);
  if (it == windows.images.end()) return fail(std::string(kImageNotFound));
  return it->second.image;
}

}  // namespace kv::editor
