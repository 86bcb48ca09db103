/*
 * In-memory versions of five platform services, driven by public fields instead of a real desktop.
 * A test fills in the fields, hands the objects to the code under test, then reads back what was
 * counted or recorded. A non-empty `error` makes the display list, the grabs and the clipboard
 * copies fail with that text. The clipboard and the dialogs guard their records with a mutex; the
 * other three have no locking.
 */
#pragma once
// Screen, clipboard, session and dialog services that the capture tests set up.
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/desktop_session.h"
#include "platform/displays.h"
#include "platform/message_dialogs.h"
#include "platform/screen_grabber.h"

namespace kv::test {

class FakeDisplays final : public platform::Displays {
 public:
  Result<std::vector<platform::DisplayInfo>> list_displays() override {
    if (!error.empty()) return fail(error);
    return displays;
  }
  // The pixel rectangle repeats the given one with fractions cut off, so 10.5 becomes 10 and the
  // scale is one to one. Width and height must not be negative, as they are converted to unsigned.
  static platform::DisplayInfo display(std::uint32_t id, double x, double y, double w, double h) {
    platform::DisplayInfo d;
    d.id = id, d.x = x, d.y = y, d.width = w, d.height = h;
    d.pixels = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::uint32_t>(w),
                static_cast<std::uint32_t>(h)};
    return d;
  }
  std::vector<platform::DisplayInfo> displays;
  std::string error;
};

// Paints each pixel with its own global coordinates: blue = x, green = y.
class FakeGrabber final : public platform::ScreenGrabber {
 public:
  Status grab(platform::PixelRect area, platform::Frame& frame) override {
    ++grabs;
    if (!error.empty()) return fail(error);
    platform::resize_frame(frame, area.width, area.height);
    for (std::uint32_t r = 0; r < area.height; ++r)
      for (std::uint32_t c = 0; c < area.width; ++c) {
        unsigned char* p = frame.pixels->data() + r * frame.stride + c * 4;
        // Only the low byte is kept, so the colours repeat every 256 pixels: x = 300 gives blue
        // 44, and x = -1920 gives 128.
        p[0] = static_cast<unsigned char>(area.x + c), p[1] = static_cast<unsigned char>(area.y + r), p[2] = 7,
        p[3] = 0;
      }
    return {};
  }
  int grabs = 0;
  std::string error;  // every grab fails with it when set
};

// Records what reaches the clipboard; `prepared` counts the images made ready for it.
class FakeClipboard final : public platform::Clipboard {
 public:
  platform::PreparedImage prepare(std::shared_ptr<const RgbaBitmap> image) override {
    std::lock_guard lock(mutex);
    ++prepared;
    std::promise<platform::PngBytes> png;
    png.set_value(std::vector<unsigned char>{0x89, 'P', 'N', 'G'});
    return {std::move(image), png.get_future().share()};
  }
  Status copy_prepared(platform::PreparedImage p, std::function<bool()> still_wanted) override {
    std::lock_guard lock(mutex);
    if (!error.empty()) return fail(error);
    // Runs with the mutex held, so it must not call this clipboard's methods, which lock the same
    // mutex. Coming before the still_wanted test, it can change that answer and make the copy
    // fail.
    if (before_copy) before_copy();
    if (still_wanted && !still_wanted()) return fail("no longer wanted");
    copied.push_back(*p.image);
    return {};
  }
  // At once, unless copies are held: then each waits for release_held().
  std::shared_future<Status> copy_when_ready(std::shared_ptr<const RgbaBitmap> image,
                                             std::function<bool()> still_wanted) override {
    // std::function needs a copyable callable and a promise is not one, hence the shared pointer.
    auto answer = std::make_shared<std::promise<Status>>();
    // The image is prepared here even when the copy is held, so `prepared` goes up at once;
    // still_wanted is asked only when the copy runs.
    auto copy = [this, answer, p = prepare(std::move(image)), wanted = std::move(still_wanted)] {
      answer->set_value(copy_prepared(p, wanted));
    };
    {
      std::lock_guard lock(mutex);
      if (hold_copies) {
        held.push_back(copy);
        return answer->get_future().share();
      }
    }
    // Runs after the lock is dropped, because copy_prepared takes the same mutex.
    copy();
    return answer->get_future().share();
  }
  void release_held() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      // Emptying the list under the lock lets the copies run without it, each of them once.
      now.swap(held);
    }
    for (auto& copy : now) copy();
  }
  std::mutex mutex;
  std::vector<RgbaBitmap> copied;
  int prepared = 0;
  std::string error;
  std::function<void()> before_copy;  // e.g. a cancel while the PNG is made
  bool hold_copies = false;
  std::vector<std::function<void()>> held;
};

class FakeSession final : public platform::DesktopSession {
 public:
  std::optional<platform::ActiveWindow> active_window() override { return active; }
  std::optional<std::uint32_t> focused_window() override { return focused; }
  std::optional<platform::PointerLocation> pointer() override { return pointer_at; }
  // Only records the request: `active` and `focused` stay as the test set them.
  bool activate(std::uint32_t window) override {
    activated.push_back(window);
    return true;
  }
  std::int32_t own_pid() const override { return 1000; }
  std::optional<platform::ActiveWindow> active;
  std::optional<std::uint32_t> focused;  // the window system's focus
  std::optional<platform::PointerLocation> pointer_at;
  std::vector<std::uint32_t> activated;
};

class FakeDialogs final : public platform::MessageDialogs {
 public:
  void show_message(const std::string& title, const std::string& text, std::function<void()> dismissed) override {
    {
      std::lock_guard lock(mutex);
      shown.push_back(title + "|" + text);
    }
    // Called before show_message returns, but outside the lock, so the callback may show another
    // message.
    if (dismissed) dismissed();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return shown;
  }
  std::mutex mutex;
  std::vector<std::string> shown;
};

}  // namespace kv::test
