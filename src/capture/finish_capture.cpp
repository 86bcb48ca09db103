/*
 * Turns a finished selection into its results: a clipboard copy, a saved file, an open editor, and
 * one message that sums them up. The work can begin twice: cut_early runs on the window system's
 * report of the drag and leaves its cut in the shared capture state, and finish_capture takes that
 * cut over when the page asks for the same pixels. The capture serial ties both to one capture, so
 * a late or cancelled request fails or leaves the clipboard alone. Failures of single outputs are
 * collected and do not stop the others.
 */
#include "capture/finish_capture.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "capture/capture_serial.h"
#include "capture/capture_state.h"
#include "editor/editor_windows.h"
#include "output/path_names.h"
#include "output/screenshots_folder.h"
#include "platform/clipboard.h"
#include "platform/pixel_rect.h"
#include "platform/screen_frame.h"
#include "state/app_state.h"

namespace kv::capture {

std::string capture_result_json(const CaptureResult& r) {
  // The ordered type keeps the keys as inserted; "failed" appears only when it is true.
  nlohmann::ordered_json j;
  j["message"] = r.message;
  j["toast"] = r.toast;
  j["editor"] = r.editor;
  if (r.failed) j["failed"] = true;
  return j.dump();
}

std::optional<std::uint32_t> overlay_display_of(std::string_view label) {
  if (!label.starts_with(kOverlayPrefix)) return std::nullopt;
  std::string_view digits = label.substr(kOverlayPrefix.size());
  // from_chars accepts no plus sign, so one is removed here: "overlay-+7" gives 7, while
  // "overlay-++7", "overlay-7x" and a number beyond 32 bits give nothing.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

Result<CaptureResult> combine_outcomes(const std::vector<std::string>& outcomes,
                                       const std::vector<std::string>& failures, bool editor_opened, bool show_toast) {
  // An opened editor counts as success even when every other output failed; otherwise a run
  // without one outcome becomes an error made of the joined failures.
  if (outcomes.empty() && !editor_opened) return fail(join(failures, "; "));
  CaptureResult r;
  r.message = join(outcomes, " \u00b7 ");
  // With only an editor opened, the failures alone are the message.
  if (!failures.empty())
    r.message = outcomes.empty() ? join(failures, "; ") : r.message + " (" + join(failures, "; ") + ")";
  // A failure asks for the toast even when the settings turn it off.
  r.toast = show_toast || !failures.empty();
  r.editor = editor_opened;
  r.failed = !failures.empty();
  return r;
}

namespace {

// A save's failure names the folder where the system's text does not.
std::string named_in(const std::string& folder, const std::string& error) {
  if (folder.empty() || error.find(folder) != std::string::npos) return error;
  return folder + ": " + error;
}

std::optional<OverlayInfo> overlay_info_of(shell::App& app, std::uint32_t display) {
  CaptureState& s = capture_state(app);
  // Returns a copy taken under the lock, so the caller can work on it at length while the map
  // changes.
  std::lock_guard lock(s.overlay_mutex);
  auto it = s.overlay_map.find(display);
  if (it == s.overlay_map.end()) return std::nullopt;
  return it->second;
}

// The clipboard changes hands only while the capture that asked for it is
// still showing: a cancel that comes while the PNG is made leaves it alone.
std::function<bool()> still_wanted_for(shell::App& app, std::uint64_t serial) {
  // Holds on to the state: the clipboard may ask while the program goes away.
  return [serial, state = app.state_of<CaptureState>()] { return state && is_current_capture(*state, serial); };
}

// Bounds the wait for a copy begun early: its PNG, then the main thread.
constexpr auto kEarlyCopyWait = std::chrono::seconds(45);

Status early_copy_result(const std::shared_future<Status>& copied) {
  if (copied.wait_for(kEarlyCopyWait) != std::future_status::ready) return fail("clipboard: the copy did not finish");
  // get() throws when the promise behind the future was dropped unanswered, which here becomes an
  // ordinary failure.
  try {
    return copied.get();
  } catch (const std::future_error&) {
    return fail("clipboard: the main thread did not answer");
  }
}

Status copy_to_clipboard(shell::App& app, std::shared_ptr<const RgbaBitmap> image, const std::optional<EarlyCut>& early,
                         std::uint64_t serial) {
  auto still_wanted = still_wanted_for(app, serial);
  Status copied;
  // A valid future means the early cut already started this copy, so its result is awaited rather
  // than a second copy made. An early cut taken while copying was off has none and goes the other
  // way.
  if (early && early->copied.valid()) {
    copied = early_copy_result(early->copied);
  } else {
    auto clipboard = app.state_of<platform::Clipboard>();
    if (!clipboard) return fail("the clipboard is not available");
    copied = clipboard->copy_prepared(clipboard->prepare(std::move(image)), still_wanted);
  }
  // Once the capture has ended, a failed copy is reported as the cancellation, whatever its own
  // error says. A copy that landed before the end still counts as done.
  if (!copied && !still_wanted()) return fail("capture cancelled");
  return copied;
}

}  // namespace

// Works in points and accepts a drag in either direction. On a display 1920 wide, a drag from 100
// to 1919 has its far edge moved to 1920 and is 1820 wide.
std::optional<platform::PixelRect> selection_of_drag(const shell::DragRelease& d, double scale) {
  // A drag can leave the display, so both ends are first brought back into it.
  auto clamp = [](double v, double hi) { return std::min(std::max(v, 0.0), hi); };
  // As on the page: a drag that ends on the last point of a row or column takes it in.
  auto far_edge = [](double v, double extent) { return v >= extent - 1 ? extent : v; };
  const double x0 = clamp(d.x0, d.width), y0 = clamp(d.y0, d.height);
  const double x1 = clamp(d.x1, d.width), y1 = clamp(d.y1, d.height);
  const double w = far_edge(std::max(x0, x1), d.width) - std::min(x0, x1);
  const double h = far_edge(std::max(y0, y1), d.height) - std::min(y0, y1);
  const double dpr = scale > 0 ? scale : 1;
  // The minimum is four pixels, not points, on each side: at scale 2 a width of 1.5 points is 3
  // pixels and gives nothing, while 2 points is enough.
  if (w * dpr < 4 || h * dpr < 4) return std::nullopt;
  return platform::pixel_rect_of(std::min(x0, x1), std::min(y0, y1), w, h, scale);
}

void cut_early(shell::App& app, std::string_view label, const shell::DragRelease& d) {
  auto display = overlay_display_of(label);
  CaptureState& s = capture_state(app);
  // Read once, so that the check, the clipboard's condition and the stored mark all speak of the
  // same capture.
  const std::uint64_t serial = s.capture_serial;
  if (!display || !s.capture_active) return;
  {
    // The page takes only the first drag of a capture.
    std::lock_guard lock(s.early_mutex);
    if (s.early_cut_for == serial) return;
  }
  auto state = app.state_of<state::AppState>();
  state::Settings settings = state ? state->copy_settings() : state::Settings{};
  // With only the editor wanted, nothing is cut ahead and finish_capture makes the cut itself.
  if (!settings.copy_to_clipboard && !settings.save_enabled) return;
  auto info = overlay_info_of(app, *display);
  if (!info || info->window_number == 0 || !info->frame.pixels) return;
  auto rect = selection_of_drag(d, info->scale);
  if (!rect) return;
  auto cut = platform::cut_rgba_shared(info->frame, *rect);
  if (!cut) return;
  EarlyCut early{*display, *rect, std::move(*cut), {}};
  // The image is shared with the clipboard rather than copied, and the future stays invalid when
  // copying is off or there is no clipboard.
  if (settings.copy_to_clipboard)
    if (auto clipboard = app.state_of<platform::Clipboard>())
      early.copied = clipboard->copy_when_ready(early.image, still_wanted_for(app, serial));
  // The lock is taken again only to store the result, so it is not held during the cut. Earlier
  // returns leave the mark untouched, so a drag too small to select does not use up the capture's
  // one early cut.
  std::lock_guard lock(s.early_mutex);
  s.early_cut = std::move(early);
  s.early_cut_for = serial;
}

Result<std::string> open_capture_editor(shell::App& app, std::shared_ptr<const RgbaBitmap> image,
                                        double selection_width) {
  // Pixels per point of the cut: 800 pixels from a selection 400 points wide give 2. The lower
  // bound of 1 keeps a tiny or zero width from inflating the scale or dividing by zero.
  const double scale = double(image->width) / std::max(selection_width, 1.0);
  auto window = editor::open_editor_window_ahead(app, std::move(image), editor::kCaptureEditorName, scale);
  if (!window) return fail(window.error());
  return (*window)->label();
}

Result<CaptureResult> finish_capture(shell::App& app, std::string_view label, const DragSelection& sel) {
  auto display = overlay_display_of(label);
  if (!display) return fail("not an overlay window");
  CaptureState& s = capture_state(app);
  const std::uint64_t serial = s.capture_serial;
  if (!s.capture_active) return fail("capture cancelled");
  // A page that names its capture is held to it; a request without a number skips this check.
  if (sel.capture && *sel.capture != serial) return fail("capture expired");
  auto found = overlay_info_of(app, *display);
  if (!found) return fail("capture expired");
  const OverlayInfo& info = *found;
  if (info.window_number == 0) return fail("overlay window is not on screen");
  if (!info.frame.pixels)
    return fail(info.frame_error.empty() ? "screen capture failed" : "screen capture failed: " + info.frame_error);

  // The selection in the display's frozen frame, at its full pixel resolution;
  // already cut when the window system's report of the drag gave the same pixels.
  const platform::PixelRect rect = platform::pixel_rect_of(sel.x, sel.y, sel.w, sel.h, info.scale);
  std::optional<EarlyCut> early, other;
  {
    // Either way the stored cut leaves the state, so it serves one request at most. The rectangles
    // must be equal in pixels, since a near match would deliver other pixels than the page chose.
    std::lock_guard lock(s.early_mutex);
    if (s.early_cut && s.early_cut->display == *display && s.early_cut->rect == rect)
      early = std::move(s.early_cut);
    else
      other = std::move(s.early_cut);
    // Moving from an optional leaves it engaged with an emptied value, so it has to be reset
    // explicitly.
    s.early_cut.reset();
  }
  // Another selection's copy lands first, so that this one replaces it.
  if (other && other->copied.valid()) other->copied.wait_for(kEarlyCopyWait);
  std::shared_ptr<const RgbaBitmap> image;
  if (early) {
    image = early->image;
  } else {
    auto cut = platform::cut_rgba_shared(info.frame, rect);
    if (!cut) return fail("bad capture buffer");
    image = std::move(*cut);
  }

  // Comes after the last early return, so a request refused above leaves the overlay's pointer
  // handling as it was.
  if (auto overlay = app.get_window(label)) overlay->set_ignore_cursor_events(true);

  auto state = app.state_of<state::AppState>();
  state::Settings settings = state ? state->copy_settings() : state::Settings{};
  std::vector<std::string> outcomes, failures;
  bool editor_opened = false;

  if (settings.copy_to_clipboard) {
    Status copied = copy_to_clipboard(app, image, early, serial);
    if (copied)
      outcomes.push_back("Copied to clipboard");
    else
      failures.push_back(copied.error());
  }

  if (settings.save_enabled) {
    auto saved = output::save_to_folder(
        *image, {settings.save_dir, settings.filename_pattern, settings.image_format, settings.jpeg_quality});
    if (saved)
      outcomes.push_back("Saved " + output::file_name_of(saved->string()));
    else
      failures.push_back("save failed: " + named_in(settings.save_dir, saved.error()));
  }

  if (settings.open_editor) {
    if (auto opened = open_capture_editor(app, image, sel.w); opened) {
      std::lock_guard lock(s.editor_mutex);
      // Left for restore_after_capture, which takes the label out and focuses that editor in
      // preference to the settings window or the previously active one.
      s.editor_to_focus = std::move(*opened);
      editor_opened = true;
    } else {
      failures.push_back("editor: " + opened.error());
    }
  }

  return combine_outcomes(outcomes, failures, editor_opened, settings.show_toast);
}

}  // namespace kv::capture
