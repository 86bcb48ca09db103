#pragma once
// The state of the program's captures, shared by their start, the overlays,
// the grab and their end: one for the running program, made when it is
// assembled and kept until it ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/rgba_bitmap.h"
#include "platform/clipboard.h"
#include "platform/displays.h"
#include "platform/screen_frame.h"

namespace kv::shell {
class App;
}

namespace kv::capture {

// One overlay shown in the current capture.
struct OverlayInfo {
  double x = 0, y = 0, width = 0, height = 0;  // display bounds, global points
  std::uint32_t window_number = 0;             // 0 when the native window was not available
  // The display as it was frozen for this capture, and its pixels per point.
  platform::Frame frame;
  double scale = 1;
  std::string frame_error;  // why the display could not be frozen
  // The overlay that takes the keyboard, whether its page answered that it
  // shows the capture, and how many times it has been waited for.
  bool key = false;
  bool live = false;
  std::uint32_t attempt = 0;
};

// The selection cut out as soon as the window system reported the end of the
// drag and, when the clipboard is wanted, on its way there: the page hears of
// the release only after it has drawn the frames before it, which at 4K can
// take longer than the whole copy. finish_capture takes it over when the page
// asks for the same pixels; for others, it waits until this copy has landed
// before making its own, so the clipboard ends up with what the page chose.
struct EarlyCut {
  std::uint32_t display = 0;
  platform::PixelRect rect;
  std::shared_ptr<const RgbaBitmap> image;
  std::shared_future<Status> copied;  // valid once begun
};

struct CaptureState {
  std::atomic<bool> capture_active{false};
  std::atomic<bool> capture_starting{false};
  std::atomic<bool> settings_hidden_for_capture{false};
  std::atomic<bool> app_was_active{false};
  std::atomic<std::int32_t> previous_app_pid{0};
  std::atomic<std::uint32_t> previous_app_window{0};  // the window to hand the focus back to
  // Counts the overlay steps, so that late work of one capture never acts on the next.
  std::atomic<std::uint64_t> capture_serial{0};
  // The capture whose overlays' rest is waiting to come due; 0 when none is.
  std::atomic<std::uint64_t> rest_due_for{0};
  // How long an overlay's page may take to answer that it shows a capture
  // once asked, and to load when it had not, before the capture is ended the
  // way Escape ends it.
  static constexpr std::chrono::milliseconds kPageAnswerBound{8000};
  static constexpr std::chrono::milliseconds kPageLoadBound{30000};
  std::chrono::milliseconds page_answer_bound = kPageAnswerBound;
  std::chrono::milliseconds page_load_bound = kPageLoadBound;

  std::mutex key_window_mutex;
  std::optional<std::string> key_window_label;
  std::mutex editor_mutex;
  std::optional<std::string> editor_to_focus;
  std::mutex hidden_mutex;
  std::vector<std::string> hidden_windows;
  std::mutex overlay_mutex;
  std::map<std::uint32_t, OverlayInfo> overlay_map;
  std::mutex early_mutex;
  std::optional<EarlyCut> early_cut;
  std::uint64_t early_cut_for = 0;  // the capture that has had its one early cut

  // Frozen frames by display, kept between captures so their memory is reused.
  std::mutex frames_mutex;
  std::map<std::uint32_t, platform::Frame> frames;
};

// The program's own (see the state map).
CaptureState& capture_state(shell::App& app);

inline constexpr std::string_view kOverlayPrefix = "overlay-";

std::string overlay_label(std::uint32_t display_id);
bool is_overlay_label(std::string_view label);

}  // namespace kv::capture
