#pragma once
// Editor windows and the images they were opened with. Every editor window
// shows one image, kept here by the window's label from just before the window
// is built until it is destroyed, so that its page can always fetch it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/rgba_bitmap.h"
#include "shell/app.h"

namespace kv::editor {

inline constexpr std::string_view kEditorPrefix = "editor-";
inline constexpr std::string_view kCaptureEditorName = "Korvendal Editor";
inline constexpr std::string_view kImageNotFound = "image not found";

struct EditorImage {
  std::shared_ptr<const RgbaBitmap> image;  // never changed: edits live in the page
  std::string title;
  double scale = 1;  // image pixels per screen point; finite and above 0
};

// What the page reads first: the registered image's size, scale and title.
struct EditorInfo {
  std::uint32_t width = 0, height = 0;
  double scale = 1;
  std::string title;
};
std::string editor_info_json(const EditorInfo& info);

// Told of a window's image once it is there, or of nothing (null) when the
// window has none and never will.
using ImageWaiter = std::function<void(const EditorImage*)>;

// The registry's changes that a listener hears of, with the window's label:
// a window built ahead, one built ahead dropped, an image let go.
enum class EditorEvent { BuiltAhead, AheadDropped, ImageForgotten };
using EditorListener = std::function<void(EditorEvent event, std::string_view label)>;

// The program's registry and label counter, made when it is assembled. Each
// lock is held for one insert, removal or lookup with its copy, never across
// a window operation.
struct EditorWindows {
  std::mutex mutex;
  std::map<std::string, EditorImage, std::less<>> images;
  std::atomic<std::uint32_t> counter{1};
  // The editor window a capture built ahead, hidden, with the calls its page
  // made for an image it does not have yet.
  std::shared_ptr<shell::Window> ahead;
  std::vector<ImageWaiter> ahead_waiters;
  // Set before the program runs, or empty; called with the lock held when an
  // image goes.
  EditorListener listener;
};
// The program's own (see the state map).
EditorWindows& editor_windows(shell::App& app);

// "{name} — {width} × {height}".
std::string editor_title(std::string_view name, std::uint32_t width, std::uint32_t height);
// A scale that is finite and above 0, else 1.
double stored_scale(double scale);

// The primary display as the size rule needs it.
struct ScreenSize {
  double pixel_width = 0, pixel_height = 0, scale = 1;
};
shell::Size editor_size_cap(const std::optional<ScreenSize>& primary);
// The window's inner size in points for an image of w × h pixels at `scale`.
shell::Size editor_inner_size(std::uint32_t w, std::uint32_t h, double scale, shell::Size cap);

// Whether the program still runs its main loop, for the editor's work off the
// main thread. Once the program quits, that work neither waits for the main
// thread nor reaches the shell, which goes away while it may still run.
class EditorRun {
 public:
  // Main thread, when the quit is decided. Ends whatever waits.
  void stop();
  bool stopped() const;
  // Hands `fn` to the main thread, false once stopped; `fn` runs at once on
  // the main thread.
  bool post(shell::App& app, std::function<void()> fn);
  // Requested at the quit: for the waits for the main thread.
  std::stop_token quit_token() const;

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::stop_source quit_;
};
// The application's, made at its first use.
std::shared_ptr<EditorRun> editor_run(shell::App& app);
// The program quits: see EditorRun::stop.
void stop_editor_work(shell::App& app);

// The primary display (else the first one) asked of the display service on
// the main thread; nothing when none is known, when the answer takes longer
// than the shell's queries may, or once the program quits.
std::optional<ScreenSize> primary_screen(shell::App& app);

// Registers the image under the next label, builds its window focused and
// brings it forward. A failed build leaves no entry and gives the shell's text;
// once the program quits nothing is built.
// Any thread; the shell builds the window on the main thread.
Result<std::shared_ptr<shell::Window>> open_editor_window(shell::App& app, std::shared_ptr<const RgbaBitmap> image,
                                                          std::string_view name, double scale);

// Main thread: builds the next editor window hidden, its page loading, for a
// capture with the editor output on; nothing when one is waiting already.
// Its page's calls for the image wait for the hand-over.
void build_editor_ahead(shell::App& app);

// The capture's editor: hands the image to the window built ahead (its title
// and size set, shown and brought forward), or opens a new window when none
// waits. Any thread.
Result<std::shared_ptr<shell::Window>> open_editor_window_ahead(shell::App& app,
                                                                std::shared_ptr<const RgbaBitmap> image,
                                                                std::string_view name, double scale);

// Main thread: destroys the window built ahead, if one waits, answering its
// page's waiting calls with "image not found". Its number goes to the next
// window unless a later one was taken meanwhile, so that the editors a user
// sees count up without gaps; no window ever shown gives its label back.
void drop_editor_ahead(shell::App& app);

// Whether `label` is the window built ahead, not shown yet.
bool is_editor_ahead(shell::App& app, std::string_view label);

// Drops the image of `label`, if there is one; for the window built ahead,
// its slot too, answering its waiting calls.
void forget_editor_image(shell::App& app, std::string_view label);

// Tells `waiter` of `label`'s image: at once when it is registered or when
// the window has none coming, else once the capture hands it over.
void when_editor_image(shell::App& app, std::string_view label, ImageWaiter waiter);

// The entry of `label`, copied out under the lock; "image not found" when none.
Result<EditorInfo> editor_info_of(shell::App& app, std::string_view label);
// The pixels of `label`'s image (shared, never changed); "image not found" when none.
Result<std::shared_ptr<const RgbaBitmap>> editor_image_of(shell::App& app, std::string_view label);

}  // namespace kv::editor
