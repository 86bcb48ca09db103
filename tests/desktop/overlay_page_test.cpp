// The capture overlay page in real windows: the selection from real pointer
// input, the click rule, cancelling, the confirmation and what the page draws,
// read back from the screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "product_pages.h"
#include "shell/gtk/gtk_shell.h"

namespace kv::shell::gtk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kShow = "window.__kvShow && window.__kvShow()";
constexpr const char* kReset = "window.__kvReset && window.__kvReset()";
constexpr int kWidth = 800;
constexpr int kHeight = 600;

json capture_result(std::string message, bool toast, bool editor) {
  return {{"message", std::move(message)}, {"toast", toast}, {"editor", editor}};
}

// A reply that tells of an output that failed.
json with_failure(json result) {
  result["failed"] = true;
  return result;
}

json selection(double x, double y, double w, double h) {
  return {{"x", x}, {"y", y}, {"w", w}, {"h", h}, {"vw", kWidth}, {"vh", kHeight}};
}

struct PipeCloser {
  void operator()(FILE* f) const { pclose(f); }
};

std::string output_of(const std::string& command) {
  std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
  std::string out;
  if (!pipe) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

struct Pt {
  int x = 0, y = 0;
};

struct Call {
  std::string command;
  std::string window;
  json args;
  Clock::time_point at;
};

struct OverlayPlacement {
  std::string label;
  int x = 0;  // placed at (x, 0)
  bool transparent = true;
};

// Overlay windows built as the overlay step builds them, and a scenario run on
// a worker that drives real X input while the GTK loop runs. cancel_capture is
// answered as the native side does: every overlay is reset.
class Overlays {
 public:
  explicit Overlays(std::vector<OverlayPlacement> placements) : placements_(std::move(placements)) {}

  int run(const std::function<void(Overlays&)>& scenario) {
    auto shell = test::product_shell();
    if (!shell) return -1;
    shell_ = std::move(*shell);
    shell_->set_invoke_handler([this](Invocation inv, Responder r) { on_invoke(std::move(inv), std::move(r)); });
    return shell_->run([&](App& app) -> Status {
      app.tasks().spawn_after(120s, [&app] { app.exit(99); });
      for (const auto& s : placements_) {
        WindowOptions o;
        o.label = s.label;
        o.page = "overlay.html";
        o.title = s.label;
        o.inner_size = {kWidth, kHeight};
        o.position = Point{static_cast<double>(s.x), 0};
        o.resizable = false;
        o.decorations = false;
        o.always_on_top = true;
        o.transparent = s.transparent;
        o.visible = false;
        o.focused = false;
        o.hardware_acceleration = true;  // as the capture's overlays
        o.skip_taskbar = true;
        o.start_scripts = {{"window.__MONITOR_ID__ = " + s.label.substr(s.label.find('-') + 1) + ";", true}};
        if (auto w = app.build_window(o); !w) return fail(w.error());
      }
      app.tasks().spawn([this, &app, scenario] {
        if (wait_until_loaded()) scenario(*this);
        app.exit(0);
      });
      return {};
    });
  }

  // As the overlay step: show the page, then the window; the first one gets the focus.
  void show_all() {
    for (const auto& s : placements_) {
      auto w = shell_->get_window(s.label);
      w->eval(kShow);
      w->show();
    }
    shell_->get_window(placements_.front().label)->set_focus();
    for (const auto& s : placements_) {
      if (origins_.contains(s.label)) continue;
      std::string geometry =
          output_of("xdotool search --sync --onlyvisible --name '^" + s.label + "$' getwindowgeometry --shell");
      std::istringstream in(geometry);
      Pt at{-1, -1};
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("X=")) at.x = std::stoi(line.substr(2));
        if (line.starts_with("Y=")) at.y = std::stoi(line.substr(2));
      }
      origins_[s.label] = at;
    }
    // The first map resizes the page: wait until every page has its full viewport.
    for (const auto& s : placements_) {
      auto until = Clock::now() + 15s;
      while (probe(s.label, "window.innerWidth === " + std::to_string(kWidth) +
                                " && window.innerHeight === " + std::to_string(kHeight)) != json(true) &&
             Clock::now() < until)
        shell_->tasks().sleep_for(20ms);
    }
  }

  // Probes until the expression gives `expected` or the bound passes; the last value.
  std::optional<json> probe_until(const std::string& label, const std::string& expression, const json& expected,
                                  Clock::duration bound = 10s) {
    auto until = Clock::now() + bound;
    std::optional<json> value;
    do {
      value = probe(label, expression);
      if (value == expected) break;
      shell_->tasks().sleep_for(20ms);
    } while (Clock::now() < until);
    return value;
  }

  // A page point of an overlay on the screen.
  Pt screen(const std::string& label, Pt p) const {
    Pt o = origins_.at(label);
    return {o.x + p.x, o.y + p.y};
  }

  bool xdo(const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; }

  bool move_to(const std::string& label, Pt p) {
    Pt s = screen(label, p);
    return xdo("mousemove " + std::to_string(s.x) + " " + std::to_string(s.y) + " sleep 0.1");
  }

  // Presses at `from`, moves halfway and on to `to`; releases unless told to hold.
  bool drag(const std::string& label, Pt from, Pt to, bool release = true) {
    Pt a = screen(label, from);
    Pt b = screen(label, to);
    Pt mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
    auto at = [](Pt p) { return std::to_string(p.x) + " " + std::to_string(p.y); };
    return xdo("mousemove " + at(a) + " sleep 0.15 mousedown 1 sleep 0.1 mousemove " + at(mid) +
               " sleep 0.1 mousemove " + at(b) + " sleep 0.15" + (release ? " mouseup 1" : ""));
  }

  std::size_t mark() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

  std::vector<Call> calls_of(std::string_view command, std::size_t from) {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (std::size_t i = from; i < calls_.size(); ++i)
      if (calls_[i].command == command) out.push_back(calls_[i]);
    return out;
  }

  std::optional<Call> wait_for(std::string_view command, std::size_t from, Clock::duration timeout = 10s,
                               std::string_view window = {}) {
    std::unique_lock lock(mutex_);
    std::optional<Call> found;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < calls_.size(); ++i)
        if (calls_[i].command == command && (window.empty() || calls_[i].window == window)) {
          found = calls_[i];
          return true;
        }
      return false;
    });
    return found;
  }

  // Evaluates a JS expression in an overlay's page and returns its JSON value.
  std::optional<json> probe(const std::string& label, const std::string& expression) {
    std::size_t from = mark();
    shell_->get_window(label)->eval("window.korvendal.invoke('probe', {value: (" + expression + ")})");
    auto call = wait_for("probe", from, 3s, label);
    if (!call) return std::nullopt;
    return call->args.value("value", json());
  }

  std::optional<json> toast(const std::string& label) {
    return probe(label,
                 "{text: document.getElementById('toast').textContent, "
                 "shown: document.getElementById('toast').classList.contains('show')}");
  }

  // How finish_capture is answered: a result, an error, or held for later.
  void answer_finish(json result) { set_answer({std::move(result), {}, false}); }
  void fail_finish(std::string error) { set_answer({std::nullopt, std::move(error), false}); }
  void hold_finish() { set_answer({std::nullopt, {}, true}); }
  // cancel_capture leaves the pages as they are until release_reset: what a
  // page shows until its capture ends can then be read at leisure.
  void hold_reset(bool hold) {
    std::lock_guard lock(mutex_);
    answer_.hold_reset = hold;
  }
  void reset_all() {
    for (const auto& s : placements_)
      if (auto w = shell_->get_window(s.label)) w->eval(kReset);
  }
  void answer_held(const json& result) {
    std::optional<Responder> r;
    {
      std::lock_guard lock(mutex_);
      r.swap(held_);
      replied_at_ = Clock::now();
    }
    if (r) r->resolve(result);
  }

  Clock::time_point replied_at() {
    std::lock_guard lock(mutex_);
    return replied_at_;
  }

  App& app() { return *shell_; }

 private:
  struct Answer {
    std::optional<json> result;
    std::string error;
    bool hold = false;
    bool hold_reset = false;
  };

  void set_answer(Answer a) {
    std::lock_guard lock(mutex_);
    a.hold_reset = answer_.hold_reset;
    answer_ = std::move(a);
  }

  void on_invoke(Invocation inv, Responder r) {
    Call call{inv.command, inv.window_label, inv.json_args().value_or(json::object()), Clock::now()};
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      answer = answer_;
      if (inv.command == "finish_capture") {
        if (answer.hold)
          held_ = r;
        else
          replied_at_ = Clock::now();
      }
    }
    changed_.notify_all();
    if (inv.command == "finish_capture") {
      if (answer.hold) return;
      if (answer.result) return r.resolve(*answer.result);
      return r.reject(answer.error);
    }
    if (inv.command == "cancel_capture" && !answer.hold_reset) reset_all();
    r.resolve(nullptr);
  }

  bool wait_until_loaded() {
    for (const auto& s : placements_) {
      bool loaded = false;
      for (int i = 0; i < 150 && !loaded; ++i) {
        std::size_t from = mark();
        shell_->get_window(s.label)->eval("window.__kvShow && window.korvendal.invoke('probe', {loaded: true})");
        loaded = wait_for("probe", from, 100ms, s.label).has_value();
      }
      if (!loaded) {
        ADD_FAILURE() << s.label << " never loaded its page";
        return false;
      }
    }
    return true;
  }

  std::vector<OverlayPlacement> placements_;
  std::unique_ptr<GtkShell> shell_;
  std::map<std::string, Pt> origins_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  Answer answer_{capture_result("", false, false), {}, false};
  std::optional<Responder> held_;
  Clock::time_point replied_at_{};
};

// The root window read back as RGB.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;

  std::array<int, 3> at(Pt p) const {
    std::size_t i = (static_cast<std::size_t>(p.y) * width + p.x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  int brightest(Pt from, Pt to) const {
    int best = 0;
    for (int y = from.y; y <= to.y; ++y)
      for (int x = from.x; x <= to.x; ++x) best = std::max(best, at({x, y})[0]);
    return best;
  }
};

struct PngImageFree {
  void operator()(png_image* image) const { png_image_free(image); }
};

std::optional<Screenshot> take_screenshot(const std::string& name) {
  std::string path = std::string(KV_BINARY_DIR) + "/tests/" + name + ".png";
  if (std::system(("import -window root " + path).c_str()) != 0) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::unique_ptr<png_image, PngImageFree> guard(&image);
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Screenshot shot;
  shot.width = static_cast<int>(image.width);
  shot.height = static_cast<int>(image.height);
  shot.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, shot.rgb.data(), 0, nullptr)) return std::nullopt;
  return shot;
}

bool near_rgb(const std::array<int, 3>& got, const std::array<int, 3>& expected, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - expected[i]) > tolerance) return false;
  return true;
}

// Takes screenshots until `ready` holds for one or the bound passes, and
// returns the last: painting is slow on a busy machine.
std::optional<Screenshot> screenshot_when(const std::string& name, const std::function<bool(const Screenshot&)>& ready,
                                          Clock::duration bound = 10s) {
  auto until = Clock::now() + bound;
  std::optional<Screenshot> shot;
  do {
    shot = take_screenshot(name);
    if (shot && ready(*shot)) break;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < until);
  return shot;
}

MATCHER_P2(NearRgb, expected, tolerance, "") {
  for (int i = 0; i < 3; ++i)
    if (std::abs(arg[i] - expected[i]) > tolerance) return false;
  return true;
}

TEST(OverlayPage, DragFinishesWithTheSelectionInPointsClampedToTheViewport) {
  struct Case {
    const char* name;
    Pt from, to;
    json expected;
    json reply;  // each ends the capture at once: no confirmation
  };
  const Case cases[] = {
      {"down and right", {100, 80}, {340, 260}, selection(100, 80, 240, 180), capture_result("", false, false)},
      {"up and left",
       {600, 500},
       {420, 380},
       selection(420, 380, 180, 120),
       capture_result("Copied to clipboard", false, false)},
      {"out of the window",
       {700, 520},
       {950, 700},
       selection(700, 520, 100, 80),
       capture_result("Copied to clipboard", true, true)},
      // The pointer reaches the last pixel row and column but never their far
      // edge: a drag that ends there takes them in.
      {"onto the last pixel", {700, 520}, {799, 599}, selection(700, 520, 100, 80), capture_result("", false, true)},
      {"from the last pixel up and left",
       {799, 599},
       {600, 450},
       selection(600, 450, 200, 150),
       capture_result("", false, true)},
      {"onto the pixel before it",
       {700, 520},
       {798, 598},
       selection(700, 520, 98, 78),
       capture_result("", false, true)},
  };
  Overlays overlays({{"overlay-1", 0, true}});
  int code = overlays.run([&](Overlays& o) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      o.answer_finish(c.reply);
      o.show_all();
      std::size_t from = o.mark();
      ASSERT_TRUE(o.drag("overlay-1", c.from, c.to));
      auto finish = o.wait_for("finish_capture", from);
      ASSERT_TRUE(finish);
      EXPECT_EQ(finish->window, "overlay-1");
      EXPECT_EQ(finish->args, c.expected);
      auto cancel = o.wait_for("cancel_capture", from);
      ASSERT_TRUE(cancel);
      EXPECT_LT(cancel->at - o.replied_at(), 400ms);
      EXPECT_EQ(o.calls_of("finish_capture", from).size(), 1u);
    }
  });
  EXPECT_EQ(code, 0) << "99: the scenario did not finish in time";
}

TEST(OverlayPage, ASelectionUnderFourDevicePixelsIsAClick) {
  struct Case {
    const char* name;
    Pt from, to;
  };
  const Case clicks[] = {
      {"click", {200, 200}, {200, 200}},
      {"3 x 300", {100, 100}, {103, 400}},
      {"300 x 3", {100, 100}, {400, 103}},
  };
  Overlays overlays({{"overlay-1", 0, true}});
  int code = overlays.run([&](Overlays& o) {
    o.show_all();
    for (const auto& c : clicks) {
      SCOPED_TRACE(c.name);
      std::size_t from = o.mark();
      ASSERT_TRUE(o.drag("overlay-1", c.from, c.to));
      o.app().tasks().sleep_for(500ms);
      EXPECT_TRUE(o.calls_of("finish_capture", from).empty());
      EXPECT_TRUE(o.calls_of("cancel_capture", from).empty());
    }
    // Still live: the smallest real selection finishes.
    std::size_t from = o.mark();
    ASSERT_TRUE(o.drag("overlay-1", {300, 300}, {304, 304}));
    auto finish = o.wait_for("finish_capture", from);
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->args, selection(300, 300, 4, 4));
  });
  EXPECT_EQ(code, 0) << "99: the scenario did not finish in time";
}

TEST(OverlayPage, ShowsTheHintAndCancelsOnEscapeOrTheRightButtonOnly) {
  Overlays overlays({{"overlay-1", 0, true}});
  int code = overlays.run([&](Overlays& o) {
    auto shown_at = Clock::now();
    o.show_all();
    const std::string hint_hidden = "document.getElementById('hint').classList.contains('hidden')";
    EXPECT_EQ(o.probe("overlay-1", hint_hidden), json(false)) << "the hint shows with the overlay";
    std::size_t from = o.mark();
    ASSERT_TRUE(o.move_to("overlay-1", {400, 300}));
    ASSERT_TRUE(o.xdo("click 2"));  // the middle button
    o.app().tasks().sleep_for(500ms);
    EXPECT_TRUE(o.calls_of("cancel_capture", from).empty()) << "only the right button cancels";
    EXPECT_EQ(o.probe_until("overlay-1", hint_hidden, true), json(true)) << "the hint goes";
    EXPECT_GE(Clock::now() - shown_at, 2200ms) << "not before 2.2 s";

    from = o.mark();
    ASSERT_TRUE(o.xdo("key Escape"));
    EXPECT_TRUE(o.wait_for("cancel_capture", from)) << "Escape";

    o.show_all();
    from = o.mark();
    ASSERT_TRUE(o.xdo("click 3"));
    EXPECT_TRUE(o.wait_for("cancel_capture", from)) << "right button";

    // The right button pressed while the left one drags: it comes as a move.
    o.show_all();
    from = o.mark();
    ASSERT_TRUE(o.drag("overlay-1", {100, 100}, {300, 300}, false));
    ASSERT_TRUE(o.xdo("mousedown 3"));
    EXPECT_TRUE(o.wait_for("cancel_capture", from)) << "right button during a drag";
    ASSERT_TRUE(o.xdo("mouseup 3 mouseup 1"));
    o.app().tasks().sleep_for(500ms);
    EXPECT_TRUE(o.calls_of("finish_capture", from).empty()) << "the release after the cancel captures nothing";

    // Reset and not shown again: the page ignores the pointer.
    from = o.mark();
    ASSERT_TRUE(o.xdo("click 3"));
    ASSERT_TRUE(o.drag("overlay-1", {100, 100}, {300, 300}));
    o.app().tasks().sleep_for(500ms);
    EXPECT_TRUE(o.calls_of("cancel_capture", from).empty());
    EXPECT_TRUE(o.calls_of("finish_capture", from).empty());
  });
  EXPECT_EQ(code, 0) << "99: the scenario did not finish in time";
}

TEST(OverlayPage, TheConfirmationShowsTheReplyThenEndsTheCapture) {
  struct Case {
    const char* name;
    std::optional<json> result;
    std::string error;
    std::string shown;
    std::chrono::milliseconds stays;
  };
  const Case cases[] = {
      {"message", capture_result("Copied to clipboard · Saved korvendal-1.png", true, false), "",
       "Copied to clipboard · Saved korvendal-1.png", 650ms},
      {"empty message", capture_result("", true, false), "", "Done", 650ms},
      {"error", std::nullopt, "save failed: disk full", "Failed: save failed: disk full", 1800ms},
      // A failure shows as long as an error does, also when an editor opened.
      {"partial failure", with_failure(capture_result("Copied to clipboard (save failed: disk full)", true, false)), "",
       "Copied to clipboard (save failed: disk full)", 1800ms},
      {"editor opened, save failed", with_failure(capture_result("save failed: /srv/shots: disk full", true, true)), "",
       "save failed: /srv/shots: disk full", 1800ms},
  };
  // Opaque, so that the missing dim shows against the web view's white.
  Overlays overlays({{"overlay-1", 0, false}});
  int code = overlays.run([&](Overlays& o) {
    o.hold_reset(true);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.result)
        o.answer_finish(*c.result);
      else
        o.fail_finish(c.error);
      o.show_all();
      std::size_t from = o.mark();
      ASSERT_TRUE(o.drag("overlay-1", {150, 150}, {450, 350}));
      ASSERT_TRUE(o.wait_for("finish_capture", from));
      const std::string toast_shown = "document.getElementById('toast').classList.contains('show')";
      EXPECT_EQ(o.probe_until("overlay-1", toast_shown, true), json(true));
      auto toast = o.toast("overlay-1");
      ASSERT_TRUE(toast);
      EXPECT_EQ(toast->value("text", ""), c.shown);
      EXPECT_TRUE(toast->value("shown", false));
      // Nothing is dimmed while the confirmation shows; its box sits in the middle.
      auto shot = screenshot_when("overlay-confirmation", [&](const Screenshot& s) {
        return near_rgb(s.at(o.screen("overlay-1", {100, 100})), {255, 255, 255}, 1) &&
               near_rgb(s.at(o.screen("overlay-1", {kWidth / 2, kHeight / 2 - 19})), {42, 44, 48}, 6);
      });
      ASSERT_TRUE(shot);
      EXPECT_THAT(shot->at(o.screen("overlay-1", {100, 100})), NearRgb((std::array<int, 3>{255, 255, 255}), 1));
      EXPECT_THAT(shot->at(o.screen("overlay-1", {kWidth / 2, kHeight / 2 - 19})),
                  NearRgb((std::array<int, 3>{42, 44, 48}), 6));
      auto cancel = o.wait_for("cancel_capture", from, 10s);
      ASSERT_TRUE(cancel);
      auto stayed = std::chrono::duration_cast<std::chrono::milliseconds>(cancel->at - o.replied_at());
      EXPECT_GE(stayed, c.stays - 10ms) << stayed.count() << " ms";
      // Late timers on a busy machine; still far from the other case's time.
      EXPECT_LT(stayed, c.stays + 1000ms) << stayed.count() << " ms";
      // Gone at once, with no fade: the window is off the screen by then, and
      // each frame of a fade would cost it a whole window's paint there.
      EXPECT_EQ(
          o.probe("overlay-1", "(window.__kvReset(), getComputedStyle(document.getElementById('toast')).opacity)"),
          json("0"));
      EXPECT_EQ(o.probe_until("overlay-1", toast_shown, false), json(false)) << "reset removes the confirmation";
    }
  });
  EXPECT_EQ(code, 0) << "99: the scenario did not finish in time";
}

// Between captures the page keeps no screen-sized canvas: it holds a screen's
// worth of memory in the web process for as long as the program runs. It has
// the viewport's size in device pixels while a capture shows.
TEST(OverlayPage, TheCanvasHasTheScreensSizeOnlyWhileACaptureShows) {
  Overlays overlays({{"overlay-1", 0, true}});
  int code = overlays.run([&](Overlays& o) {
    const std::string size = "[document.getElementById('cv').width, document.getElementById('cv').height]";
    EXPECT_EQ(o.probe_until("overlay-1", size, json::array({1, 1})), json::array({1, 1})) << "after the load";
    o.show_all();
    EXPECT_EQ(o.probe_until("overlay-1", size, json::array({kWidth, kHeight})), json::array({kWidth, kHeight}))
        << "while it shows";
    o.app().get_window("overlay-1")->eval(kReset);
    EXPECT_EQ(o.probe_until("overlay-1", size, json::array({1, 1})), json::array({1, 1})) << "after the reset";
    o.app().get_window("overlay-1")->eval(kShow);
    EXPECT_EQ(o.probe_until("overlay-1", size, json::array({kWidth, kHeight})), json::array({kWidth, kHeight}))
        << "shown again";
  });
  EXPECT_EQ(code, 0) << "99: the scenario did not finish in time";
}

TEST(OverlayPage, AReplyAfterTheCaptureEndedIsDiscarded) {
  Overlays overlays({{"overlay-1", 0, true}});
  int code = overlays.run([&](Overlays& o) {
    // Escape while the reply is awaited; the reply comes after the reset, and
    // in the second round after the next capture has shown the page again.
    for (bool shown_again : {false, true}) {
      SCOPED_TRACE(shown_again ? "shown again" : "reset");
      o.hold_finish();
      o.show_all();
      std::size_t from = o.mark();
      ASSERT_TRUE(o.drag("overlay-1", {100, 100}, {300, 300}));
      ASSERT_TRUE(o.wait_for("finish_capture", from));
      ASSERT_TRUE(o.xdo("key Escape"));
      ASSERT_TRUE(o.wait_for("cancel_capture", from));
      if (shown_again) o.show_all();
      from = o.mark();
      o.answer_held(capture_result("late", true, false));
      o.app().tasks().sleep_for(1200ms);
      EXPECT_TRUE(o.calls_of("cancel_capture", from).empty());
      auto toast = o.toast("overlay-1");
      ASSERT_TRUE(toast);
      EXPECT_FALSE(toast->value("shown", true));
      EXPECT_EQ(toast->value("text", "?"), "");
    }
    // The capture shown again still works.
    o.answer_finish(capture_result("", false, false));
    std::size_t from = o.mark();
    ASSERT_TRUE(o.drag("overlay-1", {100, 100}, {300, 300}));
    auto finish = o.wait_for("finish_capture", from);
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->args, selection(100, 100, 200, 200));
    EXPECT_TRUE(o.wait_for("cancel_capture", from));
  });
  EXPECT_EQ(code, 0) << "99: the scenario did not finish in time";
}

// With no compositor the transparent window shows its colours as they are
// (the dim and the hole both read black, since nothing is painted below in
// this test), so overlay-2 is opaque: its web view's white stands in for the
// frozen frame, and the dim and the hole can be told apart there.
TEST(OverlayPage, DrawsTheDimTheSelectionWithItsSizeTheGuidesAndTheHint) {
  const std::array<int, 3> root{0x33, 0x66, 0xcc};
  const std::array<int, 3> dim_on_white{148, 148, 148};
  const std::array<int, 3> black{0, 0, 0};
  Overlays overlays({{"overlay-1", 0, true}, {"overlay-2", 900, false}});
  int code = overlays.run([&](Overlays& o) {
    ASSERT_EQ(std::system("xsetroot -solid '#3366cc'"), 0);
    o.show_all();
    auto px = [&](const Screenshot& s, const std::string& label, Pt p) { return s.at(o.screen(label, p)); };

    // The hint's box, 3 px into its top padding, centred, for the 2.2 s it
    // shows. Once the pages' dim is on the screen, which on a busy machine
    // may take longer than that, they are shown again for it.
    ASSERT_TRUE(screenshot_when(
        "overlay-dim",
        [&](const Screenshot& s) {
          return near_rgb(px(s, "overlay-2", {400, 200}), dim_on_white, 4);
        },
        20s));
    auto hint_shows = [&](const Screenshot& s) {
      return px(s, "overlay-2", {kWidth / 2, 39})[0] < 70 &&
             near_rgb(px(s, "overlay-1", {kWidth / 2, 39}), {16, 16, 20}, 4);
    };
    std::optional<Screenshot> hinted;
    for (int attempt = 0; attempt < 10 && !(hinted && hint_shows(*hinted)); ++attempt) {
      for (const char* label : {"overlay-1", "overlay-2"}) o.app().get_window(label)->eval(kShow);
      o.app().tasks().sleep_for(700ms);  // past its 0.5 s fade-in, well before it goes
      hinted = take_screenshot("overlay-hint");
    }
    ASSERT_TRUE(hinted);
    EXPECT_LT(px(*hinted, "overlay-2", {kWidth / 2, 39})[0], 70);
    EXPECT_THAT(px(*hinted, "overlay-1", {kWidth / 2, 39}), NearRgb((std::array<int, 3>{16, 16, 20}), 4));
    EXPECT_GT(
        hinted->brightest(o.screen("overlay-2", {kWidth / 2 - 60, 44}), o.screen("overlay-2", {kWidth / 2 + 60, 58})),
        200)
        << "the hint's text";

    // Before a drag: dim over the whole viewport, guides through the pointer.
    ASSERT_TRUE(o.move_to("overlay-2", {300, 400}));
    auto hover = screenshot_when("overlay-hover", [&](const Screenshot& s) {
      return near_rgb(px(s, "overlay-2", {400, 200}), dim_on_white, 4) &&
             near_rgb(px(s, "overlay-2", {302, 460}), dim_on_white, 4) && px(s, "overlay-2", {300, 452})[0] > 190;
    });
    ASSERT_TRUE(hover);
    EXPECT_THAT(hover->at({1900, 1060}), NearRgb(root, 0));
    EXPECT_THAT(px(*hover, "overlay-2", {kWidth - 2, kHeight - 2}), NearRgb(dim_on_white, 4));
    EXPECT_THAT(px(*hover, "overlay-2", {400, 200}), NearRgb(dim_on_white, 4));
    int dashes_v = 0, dashes_h = 0;
    for (int i = 0; i < 80; ++i) {
      dashes_v += px(*hover, "overlay-2", {300, 450 + i})[0] > 190;
      dashes_h += px(*hover, "overlay-2", {400 + i, 400})[0] > 190;
    }
    EXPECT_NEAR(dashes_v, 40, 8) << "dashed 4 on 4";
    EXPECT_NEAR(dashes_h, 40, 8) << "dashed 4 on 4";
    EXPECT_THAT(px(*hover, "overlay-2", {302, 460}), NearRgb(dim_on_white, 4)) << "guides are 1 px wide";

    // During a drag on overlay-2: the hole, its size in device pixels, no hint.
    std::size_t from = o.mark();
    ASSERT_TRUE(o.drag("overlay-2", {200, 150}, {520, 390}, false));
    // The hint fades out in 0.5 s.
    auto drag = screenshot_when("overlay-drag-opaque", [&](const Screenshot& s) {
      return near_rgb(px(s, "overlay-2", {360, 270}), {254, 254, 254}, 2) &&
             near_rgb(px(s, "overlay-2", {kWidth / 2, 39}), dim_on_white, 4) &&
             near_rgb(px(s, "overlay-2", {360, 402}), {39, 39, 42}, 8);
    });
    ASSERT_TRUE(drag);
    EXPECT_THAT(px(*drag, "overlay-2", {360, 270}), NearRgb((std::array<int, 3>{254, 254, 254}), 2)) << "hole";
    EXPECT_THAT(px(*drag, "overlay-2", {100, 100}), NearRgb(dim_on_white, 4)) << "dim";
    EXPECT_THAT(px(*drag, "overlay-2", {kWidth / 2, 39}), NearRgb(dim_on_white, 4)) << "the hint is hidden";
    // The label box: centred under the selection, 10 px below it.
    EXPECT_THAT(px(*drag, "overlay-2", {360, 402}), NearRgb((std::array<int, 3>{39, 39, 42}), 8)) << "label box";
    EXPECT_THAT(px(*drag, "overlay-2", {360, 397}), NearRgb(dim_on_white, 4)) << "gap above the label";
    EXPECT_GT(drag->brightest(o.screen("overlay-2", {320, 405}), o.screen("overlay-2", {400, 416})), 200)
        << "the label's text";
    ASSERT_TRUE(o.xdo("mouseup 1"));
    auto finish = o.wait_for("finish_capture", from);
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->window, "overlay-2");
    EXPECT_EQ(finish->args, selection(200, 150, 320, 240));
    ASSERT_TRUE(o.wait_for("cancel_capture", from));

    // During a drag on the transparent overlay-1: the outline; overlay-2 stays dimmed.
    o.show_all();
    from = o.mark();
    ASSERT_TRUE(o.drag("overlay-1", {200, 150}, {520, 390}, false));
    const std::array<int, 3> white95{242, 242, 242};
    auto outline = screenshot_when("overlay-drag-transparent", [&](const Screenshot& s) {
      return near_rgb(px(s, "overlay-1", {200, 270}), white95, 4) &&
             near_rgb(px(s, "overlay-1", {360, 390}), white95, 4) &&
             near_rgb(px(s, "overlay-1", {360, 402}), {17, 17, 20}, 4);
    });
    ASSERT_TRUE(outline);
    EXPECT_THAT(px(*outline, "overlay-1", {200, 270}), NearRgb(white95, 4)) << "left edge";
    EXPECT_THAT(px(*outline, "overlay-1", {520, 270}), NearRgb(white95, 4)) << "right edge";
    EXPECT_THAT(px(*outline, "overlay-1", {360, 150}), NearRgb(white95, 4)) << "top edge";
    EXPECT_THAT(px(*outline, "overlay-1", {360, 390}), NearRgb(white95, 4)) << "bottom edge";
    EXPECT_THAT(px(*outline, "overlay-1", {202, 270}), NearRgb(black, 2)) << "the outline is 1 px wide";
    EXPECT_THAT(px(*outline, "overlay-1", {360, 402}), NearRgb((std::array<int, 3>{17, 17, 20}), 4)) << "label box";
    EXPECT_THAT(px(*outline, "overlay-2", {360, 270}), NearRgb(dim_on_white, 4)) << "the other overlay stays dimmed";
    ASSERT_TRUE(o.xdo("mouseup 1"));
    finish = o.wait_for("finish_capture", from);
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->window, "overlay-1");
    ASSERT_TRUE(o.wait_for("cancel_capture", from));
  });
  EXPECT_EQ(code, 0) << "99: the scenario did not finish in time";
}

}  // namespace
}  // namespace kv::shell::gtk
