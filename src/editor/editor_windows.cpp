#include "editor/editor_windows.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/displays.h"
#include "shell/window_raiser.h"

namespace kv::editor {

namespace {

constexpr shell::Size kFallbackCap{1440, 900};
constexpr shell::Size kMinimumInner{820, 520};
constexpr shell::Size kWindowMinimum{640, 400};
// As long as the shell waits for its own queries of the main thread.
constexpr std::chrono::milliseconds kDisplayWait{2000};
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

EditorWindows& editor_windows(shell::App& app) {
  return app.state().at<EditorWindows>();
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

void EditorRun::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  quit_.request_stop();
}

bool EditorRun::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool EditorRun::post(shell::App& app, std::function<void()> fn) {
  if (app.on_main_thread()) {
    if (stopped()) return false;
    fn();
    return true;
  }
  // Under the lock: stop() cannot pass between the check and the post.
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  app.post(std::move(fn));
  return true;
}

std::stop_token EditorRun::quit_token() const {
  return quit_.get_token();
}

std::shared_ptr<EditorRun> editor_run(shell::App& app) {
  static std::mutex making;
  std::lock_guard lock(making);
  auto run = app.state_of<EditorRun>();
  if (!run) {
    run = std::make_shared<EditorRun>();
    app.state().manage(run);
  }
  return run;
}

void stop_editor_work(shell::App& app) {
  editor_run(app)->stop();
}

std::optional<ScreenSize> primary_screen(shell::App& app) {
  auto run = editor_run(app);
  // After the quit nothing more is posted; a quit while waiting ends the wait.
  if (!app.on_main_thread() && run->stopped()) return std::nullopt;
  return app.invoke([&app] { return primary_screen_here(app); }, std::nullopt, kDisplayWait, run->quit_token());
}

namespace {

void tell(const EditorWindows& windows, EditorEvent event, std::string_view label) {
  if (windows.listener) windows.listener(event, label);
}

std::string next_label(EditorWindows& windows) {
  return std::string(kEditorPrefix) + std::to_string(windows.counter.fetch_add(1));
}

// The number of a window that was never shown goes back, unless a later
// number has been taken meanwhile.
void give_back(EditorWindows& windows, std::string_view label) {
  std::uint32_t n = 0;
  const std::string_view digits = label.substr(kEditorPrefix.size());
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  std::uint32_t after = n + 1;
  windows.counter.compare_exchange_strong(after, n);
}

shell::WindowOptions editor_options(std::string label, std::string title, shell::Size inner) {
  shell::WindowOptions o;
  o.label = std::move(label);
  o.page = "editor.html";
  o.title = std::move(title);
  o.inner_size = inner;
  o.min_size = kWindowMinimum;
  o.focused = true;
  // A drag repaints a small part of a canvas as large as the image.
  o.hardware_acceleration = false;
  return o;
}

// Takes the window built ahead out of its slot, with its waiting calls.
std::shared_ptr<shell::Window> take_ahead(EditorWindows& windows, std::vector<ImageWaiter>& waiters,
                                          std::optional<std::string_view> only = std::nullopt) {
  std::lock_guard lock(windows.mutex);
  if (!windows.ahead || (only && windows.ahead->label() != *only)) return nullptr;
  waiters = std::exchange(windows.ahead_waiters, {});
  return std::exchange(windows.ahead, nullptr);
}

void answer_none(std::vector<ImageWaiter>& waiters) {
  for (auto& waiter : std::exchange(waiters, {})) waiter(nullptr);
}

}  // namespace

Result<std::shared_ptr<shell::Window>> open_editor_window(shell::App& app, std::shared_ptr<const RgbaBitmap> image,
                                                          std::string_view name, double scale) {
  if (editor_run(app)->stopped()) return fail("the program is quitting");
  EditorWindows& windows = editor_windows(app);
  const std::string label = next_label(windows);
  const std::uint32_t width = image->width, height = image->height;
  const std::string title = editor_title(name, width, height);
  scale = stored_scale(scale);
  {
    std::lock_guard lock(windows.mutex);
    windows.images.insert_or_assign(label, EditorImage{std::move(image), title, scale});
  }

  auto built = app.build_window(
      editor_options(label, title, editor_inner_size(width, height, scale, editor_size_cap(primary_screen(app)))));
  if (!built) {
    forget_editor_image(app, label);
    return fail(built.error());
  }
  shell::bring_forward(app, **built);
  return built;
}

void build_editor_ahead(shell::App& app) {
  EditorWindows& windows = editor_windows(app);
  {
    std::lock_guard lock(windows.mutex);
    if (windows.ahead) return;
  }
  const std::string label = next_label(windows);
  // Sized for a capture of the whole primary display, the likeliest one.
  const auto screen = primary_screen(app);
  const shell::Size cap = editor_size_cap(screen);
  const shell::Size inner =
      screen ? editor_inner_size(static_cast<std::uint32_t>(screen->pixel_width),
                                 static_cast<std::uint32_t>(screen->pixel_height), stored_scale(screen->scale), cap)
             : cap;
  shell::WindowOptions o = editor_options(label, std::string(kCaptureEditorName), inner);
  o.visible = false;
  auto built = app.build_window(o);
  if (!built) {
    std::fprintf(stderr, "editor built ahead: %s\n", built.error().c_str());
    give_back(windows, label);
    return;
  }
  {
    std::lock_guard lock(windows.mutex);
    windows.ahead = *built;
  }
  tell(windows, EditorEvent::BuiltAhead, label);
}

Result<std::shared_ptr<shell::Window>> open_editor_window_ahead(shell::App& app,
                                                                std::shared_ptr<const RgbaBitmap> image,
                                                                std::string_view name, double scale) {
  const std::uint32_t width = image->width, height = image->height;
  scale = stored_scale(scale);
  EditorImage entry{image, editor_title(name, width, height), scale};
  std::vector<ImageWaiter> waiters;
  std::shared_ptr<shell::Window> window;
  {
    // Out of the slot and into the registry in one step: a page call in
    // between would find neither and be told there is no image.
    EditorWindows& windows = editor_windows(app);
    std::lock_guard lock(windows.mutex);
    if (windows.ahead) {
      waiters = std::exchange(windows.ahead_waiters, {});
      window = std::exchange(windows.ahead, nullptr);
      windows.images.insert_or_assign(window->label(), entry);
    }
  }
  if (!window) return open_editor_window(app, std::move(image), name, scale);
  window->set_title(entry.title);
  window->set_size(editor_inner_size(width, height, scale, editor_size_cap(primary_screen(app))));
  window->show();
  shell::bring_forward(app, *window);
  // Answered after the window's requests: off the main thread, a raw reply is
  // copied out here while the main thread maps the window.
  for (auto& waiter : waiters) waiter(&entry);
  return window;
}

void drop_editor_ahead(shell::App& app) {
  EditorWindows& windows = editor_windows(app);
  std::vector<ImageWaiter> waiters;
  auto window = take_ahead(windows, waiters);
  if (!window) return;
  answer_none(waiters);
  const std::string label = window->label();
  // Gone before its number is given back: the next window of that label must
  // not hear of this one's end.
  window->destroy();
  give_back(windows, label);
  tell(windows, EditorEvent::AheadDropped, label);
}

bool is_editor_ahead(shell::App& app, std::string_view label) {
  EditorWindows& windows = editor_windows(app);
  std::lock_guard lock(windows.mutex);
  return windows.ahead && windows.ahead->label() == label;
}

void forget_editor_image(shell::App& app, std::string_view label) {
  EditorWindows& windows = editor_windows(app);
  std::vector<ImageWaiter> waiters;
  // A window built ahead that went by itself.
  if (take_ahead(windows, waiters, label)) {
    answer_none(waiters);
    give_back(windows, label);
  }
  std::shared_ptr<const RgbaBitmap> released;  // freed after the lock
  std::lock_guard lock(windows.mutex);
  if (auto it = windows.images.find(label); it != windows.images.end()) {
    released = std::move(it->second.image);
    windows.images.erase(it);
    tell(windows, EditorEvent::ImageForgotten, label);
  }
}

void when_editor_image(shell::App& app, std::string_view label, ImageWaiter waiter) {
  EditorWindows& windows = editor_windows(app);
  std::optional<EditorImage> entry;
  {
    std::lock_guard lock(windows.mutex);
    if (auto it = windows.images.find(label); it != windows.images.end()) {
      entry = it->second;
    } else if (windows.ahead && windows.ahead->label() == label) {
      windows.ahead_waiters.push_back(std::move(waiter));
      return;
    }
  }
  waiter(entry ? &*entry : nullptr);
}

Result<EditorInfo> editor_info_of(shell::App& app, std::string_view label) {
  EditorWindows& windows = editor_windows(app);
  std::lock_guard lock(windows.mutex);
  auto it = windows.images.find(label);
  if (it == windows.images.end()) return fail(std::string(kImageNotFound));
  const EditorImage& e = it->second;
  return EditorInfo{e.image->width, e.image->height, e.scale, e.title};
}

Result<std::shared_ptr<const RgbaBitmap>> editor_image_of(shell::App& app, std::string_view label) {
  EditorWindows& windows = editor_windows(app);
  std::lock_guard lock(windows.mutex);
  auto it = windows.images.find(label);
  if (it == windows.images.end()) return fail(std::string(kImageNotFound));
  return it->second.image;
}

}  // namespace kv::editor
