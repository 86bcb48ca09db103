#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/capture_commands.h"
#include "app/shortcut_handler.h"
#include "capture/capture_end.h"
#include "capture/capture_start.h"
#include "capture/capture_state.h"
#include "capture/finish_capture.h"
#include "capture/overlay_windows.h"
#include "platform/screen_frame.h"
#include "state/app_state.h"
#include "support/fake_app.h"
#include "support/fake_capture.h"
#include "support/fake_services.h"
#include "unit/output/image_files.h"

namespace kv::capture {
namespace {

using namespace std::chrono_literals;
using test::FakeDisplays;

struct Capture : ::testing::Test {
  void SetUp() override {
    app.state().manage(std::make_shared<state::AppState>(state::Settings{}));
    app.state().manage<platform::GlobalShortcuts>(shortcuts);
    app.state().manage<platform::Displays>(displays);
    app.state().manage<platform::ScreenGrabber>(grabber);
    app.state().manage<platform::Clipboard>(clipboard);
    app.state().manage<platform::DesktopSession>(session);
    app.state().manage<platform::MessageDialogs>(dialogs);
    displays->displays = {FakeDisplays::display(1, 0, 0, 1440, 900), FakeDisplays::display(2, 1440, 0, 1920, 1080)};
    session->active = platform::ActiveWindow{0x500001, 4242};  // another program is in front
  }
  // The capture state of a new program in place of the one used so far, but
  // for the serial, which counts on so that late work stays late.
  void renew_capture_state() {
    const std::uint64_t serial = capture_state(app).capture_serial;
    app.renew_state<CaptureState>().capture_serial = serial;
  }

  std::shared_ptr<shell::Window> window(const std::string& label, bool visible, bool focused) {
    shell::WindowOptions o;
    o.label = label;
    o.visible = visible;
    auto w = *app.build_window(o);
    app.find(label)->focused = focused;
    return w;
  }
  std::string finish(const std::string& label, nlohmann::json args) {
    std::string out = "<none>";
    std::mutex m;
    shell::Invocation inv;
    inv.command = "finish_capture";
    inv.window_label = label;
    std::string body = args.dump();
    inv.body.assign(body.begin(), body.end());
    app::CommandCall call;
    call.app = &app;
    call.invocation = inv;
    call.reply = shell::Responder([&](shell::Reply r) {
      std::lock_guard lock(m);
      out = (r.kind == shell::Reply::Kind::Error ? "error: " : "") + r.text;
    });
    app::finish_capture(call);
    return out;
  }

  test::FakeApp app{test::manual_time};
  std::shared_ptr<test::FakeShortcuts> shortcuts = std::make_shared<test::FakeShortcuts>();
  std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>();
  std::shared_ptr<test::FakeGrabber> grabber = std::make_shared<test::FakeGrabber>();
  std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
  std::shared_ptr<test::FakeSession> session = std::make_shared<test::FakeSession>();
  std::shared_ptr<test::FakeDialogs> dialogs = std::make_shared<test::FakeDialogs>();
};

const nlohmann::json kDrag = {{"x", 10}, {"y", 20}, {"w", 3}, {"h", 2}, {"vw", 1920}, {"vh", 1080}};

TEST_F(Capture, StartLaysOneOverlayPerDisplayOverItsFrozenFrame) {
  start_capture(app);
  auto& s = capture_state(app);
  EXPECT_TRUE(s.capture_active);
  EXPECT_FALSE(s.capture_starting);
  ASSERT_TRUE(app.find("overlay-1") && app.find("overlay-2"));
  EXPECT_EQ(grabber->grabs, 2);
  EXPECT_EQ(s.overlay_map.size(), 2u);
  EXPECT_EQ(s.overlay_map[2].x, 1440);
  EXPECT_EQ(s.previous_app_pid, 4242);
  EXPECT_FALSE(s.app_was_active);
  const auto& o = app.built[0];
  EXPECT_EQ(o.kind, shell::WindowKind::Overlay);
  EXPECT_EQ(o.page, "overlay.html");
  EXPECT_EQ(o.start_scripts.at(0).source, "window.__MONITOR_ID__ = 1;");
  ASSERT_TRUE(app.advance(0ms));  // the Escape arming hops to the main thread
  EXPECT_TRUE(shortcuts->registered.contains("Escape"));
}

TEST_F(Capture, ShortcutPressesToggleEscapeEndsReleasesDoNothing) {
  using platform::ShortcutState;
  const platform::Accelerator capture_key{platform::modifier::control, platform::Key::Backquote};
  app::on_capture_shortcut(app, capture_key, ShortcutState::Released);
  EXPECT_FALSE(capture_state(app).capture_active);
  app::on_capture_shortcut(app, capture_key, ShortcutState::Pressed);
  EXPECT_TRUE(capture_state(app).capture_active);
  app::on_capture_shortcut(app, {platform::modifier::shift, platform::Key::Escape}, ShortcutState::Pressed);
  EXPECT_FALSE(capture_state(app).capture_active);
  app::on_capture_shortcut(app, capture_key, ShortcutState::Pressed);
  EXPECT_TRUE(capture_state(app).capture_active);
  app::on_capture_shortcut(app, capture_key, ShortcutState::Pressed);  // again: ends the capture
  EXPECT_FALSE(capture_state(app).capture_active);
}

TEST_F(Capture, AStartInFlightIsIgnored) {
  start_capture(app);
  end_capture(app);
  EXPECT_FALSE(capture_state(app).capture_active);
  EXPECT_EQ(app.find("overlay-1")->alpha, 0);
  int built = static_cast<int>(app.built.size());
  capture_state(app).capture_starting = true;
  start_capture(app);
  EXPECT_FALSE(capture_state(app).capture_active);
  EXPECT_EQ(static_cast<int>(app.built.size()), built);
}

TEST_F(Capture, DisplayListFailureShowsTheDialog) {
  displays->error = "No monitors found";
  start_capture(app);
  EXPECT_FALSE(capture_state(app).capture_starting);
  EXPECT_FALSE(capture_state(app).capture_active);
  EXPECT_EQ(dialogs->shown, std::vector<std::string>{"Korvendal|Capture failed:\nNo monitors found"});
}

TEST_F(Capture, NoOverlayAtAllIsAFailure) {
  app.fail_builds = true;
  testing::internal::CaptureStderr();
  start_capture(app);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(capture_state(app).capture_active);
  EXPECT_EQ(dialogs->shown,
            std::vector<std::string>{"Korvendal|Capture failed:\ncould not open the selection overlay"});
}

TEST(KeyOverlay, PointerDecidesAgainstThePrimaryDisplay) {
  std::vector<Bounds> two = {{0, 0, 1440, 900}, {1440, 0, 1920, 1080}};
  std::vector<Bounds> no_primary = {{100, 0, 1440, 900}, {1540, 0, 1920, 1080}};
  struct Case {
    const std::vector<Bounds>* shown;
    std::optional<std::pair<double, double>> pointer;
    std::size_t key;
  } cases[] = {
      {&two, std::pair{2000.0, 500.0}, 1},
      {&two, std::pair{100.0, 100.0}, 0},
      {&two, std::pair{1440.0, 0.0}, 1},
      {&two, std::pair{5000.0, 5000.0}, 0},
      {&two, std::nullopt, 0},
      {&no_primary, std::pair{2000.0, 10.0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_key_overlay(*c.shown, c.pointer), c.key);
}

TEST_F(Capture, OwnWindowsGoOffScreenUnlessTheFocusedOneOfAnActiveApp) {
  window("settings", true, false);
  window("editor-1", true, true);
  window("updater", false, false);
  start_capture(app);
  auto hidden = capture_state(app).hidden_windows;
  std::sort(hidden.begin(), hidden.end());
  EXPECT_EQ(hidden, (std::vector<std::string>{"editor-1", "settings"}));
  EXPECT_FALSE(capture_state(app).key_window_label);
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));

  renew_capture_state();
  session->active = platform::ActiveWindow{0x600001, 1000};  // our own window is active
  app.find("editor-1")->visible = true;
  app.find("settings")->visible = true;
  start_capture(app);
  EXPECT_EQ(capture_state(app).hidden_windows, std::vector<std::string>{"settings"});
  EXPECT_EQ(capture_state(app).key_window_label, "editor-1");
}

TEST_F(Capture, FocusedSettingsWindowIsHiddenAndComesBackFocused) {
  window("settings", true, true);
  start_capture(app);
  EXPECT_TRUE(capture_state(app).settings_hidden_for_capture);
  EXPECT_FALSE(app.find("settings")->visible);
  app.find("settings")->focused = false;
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));
  EXPECT_TRUE(app.find("settings")->visible);
  EXPECT_TRUE(app.find("settings")->focused);
  EXPECT_FALSE(app.find("overlay-1")->visible);
  EXPECT_FALSE(shortcuts->registered.contains("Escape"));
}

TEST_F(Capture, RestoreFocusPriority) {
  struct Case {
    bool editor, settings_hidden, key_window, was_active;
    std::string focused;  // or "yield"
  } cases[] = {
      {true, true, true, true, "editor-1"},   {false, true, true, true, "settings"},
      {false, false, true, true, "editor-2"}, {false, false, true, false, "yield"},
      {false, false, false, true, "yield"},
  };
  for (const auto& c : cases) {
    renew_capture_state();
    for (auto& w : std::vector<std::string>{"editor-1", "editor-2", "settings"})
      if (auto f = app.find(w)) f->destroy();
    window("editor-1", true, false);
    window("editor-2", true, false);
    window("settings", true, false);
    session->activated.clear();
    auto& s = capture_state(app);
    if (c.editor) s.editor_to_focus = "editor-1";
    s.settings_hidden_for_capture = c.settings_hidden;
    if (c.key_window) s.key_window_label = "editor-2";
    s.app_was_active = c.was_active;
    s.previous_app_pid = 4242, s.previous_app_window = 0x500001;
    restore_after_capture(app, true);
    std::string got = "yield";
    for (auto label : {"editor-1", "editor-2", "settings"})
      if (app.find(label)->focused) got = label;
    EXPECT_EQ(got, c.focused);
    EXPECT_EQ(session->activated.size(), c.focused == "yield" ? 1u : 0u);
  }
}

TEST_F(Capture, AStartWithinTheTeardownDelayKeepsTheNewCapture) {
  start_capture(app);
  ASSERT_TRUE(app.advance(0ms));
  end_capture(app);
  start_capture(app);  // within 120 ms
  ASSERT_TRUE(app.advance(250ms));
  EXPECT_TRUE(capture_state(app).capture_active);
  EXPECT_TRUE(app.find("overlay-1")->visible);            // the restore did nothing
  EXPECT_TRUE(shortcuts->registered.contains("Escape"));  // and Escape stays
}

// What a capture leaves behind is given back once captures have been over for
// a while: the overlays are built anew (hidden, their pages never painted, as
// start-up leaves them) and the cuts' spare buffers let go; a capture
// meanwhile, or one showing by then, puts that off. The next capture grabs
// into the frames kept.
TEST_F(Capture, OverlaysAreBuiltAnewAWhileAfterTheLastCapture) {
  auto count = [&](const std::string& line) { return std::count(app.log.begin(), app.log.end(), line); };
  prewarm_overlays(app);
  ASSERT_TRUE(app.advance(1500ms));
  const std::size_t built = app.built.size();
  const PixelStore* kept_frame = [&] {
    auto& s = capture_state(app);
    std::lock_guard lock(s.frames_mutex);
    return s.frames[2].pixels.get();
  }();
  ASSERT_TRUE(kept_frame);
  for (auto label : {"overlay-1", "overlay-2"}) {
    ASSERT_TRUE(app.find(label));
    EXPECT_FALSE(app.find(label)->visible) << label;
    EXPECT_EQ(count(std::string(label) + ": show"), 0) << label << " was shown, so its page painted";
  }

  auto capture_and_end = [&] {
    start_capture(app);
    ASSERT_TRUE(app.advance(0ms));
    end_capture(app);
    ASSERT_TRUE(app.advance(250ms));
  };
  capture_and_end();
  platform::Frame frame;
  platform::resize_frame(frame, 64, 64);
  (void)platform::cut_rgba_shared(frame, {0, 0, 64, 64});  // its buffer is kept for the next cut
  ASSERT_GE(platform::spare_pixel_buffers(), 1u);
  ASSERT_TRUE(app.advance(kOverlayRest - 2s));
  capture_and_end();  // puts the rest off
  ASSERT_TRUE(app.advance(2s));
  EXPECT_EQ(count("overlay-1: destroy"), 0);

  start_capture(app);  // showing when the rest comes due
  ASSERT_TRUE(app.advance(kOverlayRest));
  EXPECT_EQ(count("overlay-1: destroy"), 0);
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));
  app.log.clear();
  ASSERT_TRUE(app.advance(kOverlayRest));
  EXPECT_EQ(count("overlay-1: destroy"), 1);
  EXPECT_EQ(count("overlay-2: destroy"), 1);
  EXPECT_EQ(app.built.size(), built + 2);
  EXPECT_EQ(platform::spare_pixel_buffers(), 0u);
  {
    // No overlay holds the capture's frame any more; the frames themselves,
    // the memory the screen is read into, stay one per display as start-up
    // leaves them.
    auto& s = capture_state(app);
    std::lock_guard overlays_lock(s.overlay_mutex), frames_lock(s.frames_mutex);
    EXPECT_EQ(s.frames.size(), 2u);
    EXPECT_TRUE(s.overlay_map.empty());
  }
  ASSERT_TRUE(app.advance(1500ms));
  for (auto label : {"overlay-1", "overlay-2"}) {
    EXPECT_FALSE(app.find(label)->visible) << label;
    EXPECT_EQ(count(std::string(label) + ": show"), 0) << label << " was shown, so its page painted";
  }

  // The next capture uses the new overlays as usual, also while their pages
  // are still loading: each goes on the screen once its page has.
  auto second = app.find("overlay-2");
  second->page_loaded = false;
  start_capture(app);
  EXPECT_TRUE(app.find("overlay-1")->on_screen());
  EXPECT_FALSE(second->on_screen());
  second->load_page();
  EXPECT_TRUE(second->on_screen());
  EXPECT_EQ(app.built.size(), built + 2);
  {
    auto& s = capture_state(app);
    std::lock_guard lock(s.overlay_mutex);
    ASSERT_EQ(s.overlay_map.size(), 2u);
    EXPECT_EQ(s.overlay_map[2].frame.pixels.get(), kept_frame);  // grabbed afresh into the kept frame
    EXPECT_EQ(s.overlay_map[2].frame.width, 1920u);
  }
}

// The end of one capture may come more than once (Escape, then a page that
// did not answer in time): its overlays still rest once, not built anew twice.
TEST_F(Capture, OverlaysRestOnceHoweverOftenTheirCaptureEnds) {
  auto count = [&](const std::string& line) { return std::count(app.log.begin(), app.log.end(), line); };
  prewarm_overlays(app);
  const std::size_t built = app.built.size();
  start_capture(app);
  ASSERT_TRUE(app.advance(0ms));
  end_capture(app);
  ASSERT_TRUE(app.advance(50ms));
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));
  ASSERT_TRUE(app.advance(kOverlayRest));
  ASSERT_TRUE(app.advance(kOverlayRest));
  EXPECT_EQ(count("overlay-1: destroy"), 1);
  EXPECT_EQ(count("overlay-2: destroy"), 1);
  EXPECT_EQ(app.built.size(), built + 2);

  // The next capture's end gets a rest of its own.
  start_capture(app);
  ASSERT_TRUE(app.advance(0ms));
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));
  ASSERT_TRUE(app.advance(kOverlayRest));
  EXPECT_EQ(count("overlay-1: destroy"), 2);
  EXPECT_EQ(app.built.size(), built + 4);
}

TEST_F(Capture, EndingWithNothingShowingOnlyHidesAndPutsBack) {
  window("settings", true, false);
  start_capture(app);
  capture_state(app).capture_active = false;  // as if it had ended already
  session->activated.clear();
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));
  EXPECT_TRUE(app.find("settings")->visible);  // ordered back
  EXPECT_FALSE(app.find("settings")->focused);
  EXPECT_TRUE(session->activated.empty());
}

TEST(FinishCaptureLabels, OnlyOverlayLabelsWithADecimalNumber) {
  struct Case {
    std::string_view label;
    std::optional<std::uint32_t> n;
  } cases[] = {{"overlay-5", 5},           {"overlay-+5", 5},  {"overlay-4294967295", 4294967295u},
               {"overlay-", {}},           {"overlay--5", {}}, {"overlay-5a", {}},
               {"overlay-4294967296", {}}, {"settings", {}},   {"overlay-+", {}},
               {"overlay-++5", {}},        {"Overlay-5", {}}};
  for (const auto& c : cases) EXPECT_EQ(overlay_display_of(c.label), c.n) << c.label;
}

TEST(FinishCaptureMessages, OutcomesAndFailuresCombine) {
  struct Case {
    std::vector<std::string> outcomes, failures;
    bool editor, show_toast;
    std::string reply;
  } cases[] = {
      {{"Copied to clipboard"},
       {},
       false,
       false,
       R"j({"message":"Copied to clipboard","toast":false,"editor":false})j"},
      {{"Copied to clipboard"},
       {"save failed: disk full"},
       false,
       false,
       R"j({"message":"Copied to clipboard (save failed: disk full)","toast":true,"editor":false,"failed":true})j"},
      {{}, {}, true, true, R"j({"message":"","toast":true,"editor":true})j"},
      // Only the editor went through: the failure alone is the message, for
      // the page to show before the editor takes over.
      {{},
       {"save failed: /srv/shots: Permission denied (os error 13)"},
       true,
       false,
       R"j({"message":"save failed: /srv/shots: Permission denied (os error 13)","toast":true,"editor":true,"failed":true})j"},
      {{"Copied to clipboard", "Saved a.png"},
       {},
       false,
       true,
       "{\"message\":\"Copied to clipboard \u00b7 Saved a.png\",\"toast\":true,\"editor\":false}"},
      {{}, {"save failed: x", "editor: y"}, false, true, "error: save failed: x; editor: y"},
  };
  for (const auto& c : cases) {
    auto r = combine_outcomes(c.outcomes, c.failures, c.editor, c.show_toast);
    EXPECT_EQ(r ? capture_result_json(*r) : "error: " + r.error(), c.reply);
  }
}

TEST_F(Capture, FinishCutsTheSelectionFromTheFrozenFrame) {
  EXPECT_EQ(finish("overlay-2", kDrag), "error: capture cancelled");
  start_capture(app);
  EXPECT_EQ(finish("settings", kDrag), "error: not an overlay window");
  EXPECT_EQ(finish("overlay-9", kDrag), "error: capture expired");
  EXPECT_EQ(finish("overlay-2", {{"x", 1}}),
            "error: invalid args `y` for command `finish_capture`: command finish_capture missing required key y");
  // A call the page sent for an earlier showing, arriving once this one has begun.
  auto from_showing = [](std::uint64_t serial) {
    nlohmann::json args = kDrag;
    args["capture"] = serial;
    return args;
  };
  const std::uint64_t serial = capture_state(app).capture_serial;
  EXPECT_EQ(finish("overlay-2", from_showing(serial - 1)), "error: capture expired");
  {
    std::lock_guard lock(clipboard->mutex);
    EXPECT_TRUE(clipboard->copied.empty());
  }
  EXPECT_EQ(finish("overlay-2", from_showing(serial)),
            R"j({"message":"Copied to clipboard","toast":true,"editor":false})j");
  EXPECT_EQ(finish("overlay-2", kDrag), R"j({"message":"Copied to clipboard","toast":true,"editor":false})j");
  std::lock_guard lock(clipboard->mutex);
  ASSERT_FALSE(clipboard->copied.empty());
  const RgbaBitmap& img = clipboard->copied.back();
  ASSERT_EQ(img.width, 3u);
  ASSERT_EQ(img.height, 2u);
  // Display 2 starts at x = 1440: the pixel at (10, 20) of its overlay is global (1450, 20).
  EXPECT_EQ(img.pixels[0], 7);                                 // red
  EXPECT_EQ(img.pixels[1], 20);                                // green = y
  EXPECT_EQ(img.pixels[2], static_cast<unsigned char>(1450));  // blue = x
  EXPECT_EQ(img.pixels[3], 255);
  EXPECT_EQ(img.pixels[4 * 4 + 1], 21);  // second row
  EXPECT_TRUE(std::find(app.log.begin(), app.log.end(), "overlay-2: ignore-cursor") != app.log.end());
}

TEST_F(Capture, FinishReportsAClipboardFailureAsTheError) {
  start_capture(app);
  clipboard->error = "the clipboard is not available";
  EXPECT_EQ(finish("overlay-1", kDrag), "error: the clipboard is not available");
  clipboard->error.clear();
  EXPECT_EQ(finish("overlay-1", kDrag), R"j({"message":"Copied to clipboard","toast":true,"editor":false})j");
}

TEST_F(Capture, FinishSavesTheSelectionIntoTheFolder) {
  output::testing::ScratchFolder folder;
  auto set = [&](bool copy, std::string dir, std::string format) {
    auto state = app.state_of<state::AppState>();
    std::lock_guard lock(state->mutex);
    state->current_settings.copy_to_clipboard = copy;
    state->current_settings.save_enabled = true;
    state->current_settings.save_dir = std::move(dir);
    state->current_settings.filename_pattern = "shot";
    state->current_settings.image_format = std::move(format);
  };
  start_capture(app);

  set(false, folder.path().string(), "png");
  EXPECT_EQ(finish("overlay-2", kDrag), R"j({"message":"Saved shot.png","toast":true,"editor":false})j");
  EXPECT_TRUE(clipboard->copied.empty());
  auto png = output::testing::decode_png(folder / "shot.png");
  ASSERT_TRUE(png);
  ASSERT_EQ(png->width, 3u);
  ASSERT_EQ(png->height, 2u);
  // The same pixels as the clipboard gets: global (1450, 20) of display 2.
  const std::vector<std::uint8_t> first = {7, 20, static_cast<std::uint8_t>(1450), 255};
  EXPECT_EQ(std::vector<std::uint8_t>(png->pixels.begin(), png->pixels.begin() + 4), first);
  EXPECT_EQ(png->pixels[4 * 4 + 1], 21);                               // second row
  EXPECT_EQ(png->pixels[2 * 4 + 2], static_cast<std::uint8_t>(1452));  // third column

  // Both outputs, the name taken: the next free one.
  set(true, folder.path().string(), "png");
  EXPECT_EQ(finish("overlay-2", kDrag),
            "{\"message\":\"Copied to clipboard \u00b7 Saved shot (2).png\",\"toast\":true,\"editor\":false}");
  EXPECT_TRUE(std::filesystem::exists(folder / "shot (2).png"));

  // A save that fails is told beside what went through, with the folder
  // when the system's text does not name it.
  output::testing::write_file(folder / "taken", "a file, not a folder");
  const std::string taken = folder / "taken";
  set(true, taken, "png");
  EXPECT_EQ(finish("overlay-2", kDrag), R"j({"message":"Copied to clipboard (save failed: )j" + taken +
                                            R"j(: Not a directory (os error 20))","toast":true,"editor":false,)j"
                                            R"j("failed":true})j");
  set(false, taken, "png");
  EXPECT_EQ(finish("overlay-2", kDrag), "error: save failed: " + taken + ": Not a directory (os error 20)");
}

TEST(DragSelection, FollowsThePageRule) {
  struct Case {
    shell::DragRelease drag;
    double scale;
    std::optional<platform::PixelRect> rect;
  };
  const Case cases[] = {
      {{10, 20, 110, 70, 1920, 1080}, 1, platform::PixelRect{10, 20, 100, 50}},
      {{110, 70, 10, 20, 1920, 1080}, 1, platform::PixelRect{10, 20, 100, 50}},       // dragged up and left
      {{-50, -5, 3000, 2000, 1920, 1080}, 1, platform::PixelRect{0, 0, 1920, 1080}},  // clamped to the viewport
      {{10, 10, 13, 310, 1920, 1080}, 1, std::nullopt},                               // 3 x 300 is a click
      {{10, 10, 13.9, 310, 1920, 1080}, 1, std::nullopt},
      {{10, 10, 12, 12, 960, 540}, 2, platform::PixelRect{20, 20, 4, 4}},  // 2 points are 4 pixels
      {{10.25, 10, 12.5, 12, 960, 540}, 2, platform::PixelRect{20, 20, 5, 4}},
      // Ending on the last pixel row and column takes them in, as on the page;
      // at 2 pixels a point the pointer's last point is the last two pixels.
      {{0, 0, 1919, 1079, 1920, 1080}, 1, platform::PixelRect{0, 0, 1920, 1080}},
      {{1919, 1079, 100, 50, 1920, 1080}, 1, platform::PixelRect{100, 50, 1820, 1030}},
      {{0, 0, 1918, 1078, 1920, 1080}, 1, platform::PixelRect{0, 0, 1918, 1078}},
      {{0, 0, 959.5, 539.5, 960, 540}, 2, platform::PixelRect{0, 0, 1920, 1080}},
      {{0, 0, 959, 539, 960, 540}, 2, platform::PixelRect{0, 0, 1920, 1080}},
      {{0, 0, 958.5, 538.5, 960, 540}, 2, platform::PixelRect{0, 0, 1917, 1077}},
  };
  for (const auto& c : cases) {
    auto rect = selection_of_drag(c.drag, c.scale);
    EXPECT_EQ(rect, c.rect) << c.drag.x0 << "," << c.drag.y0 << " -> " << c.drag.x1 << "," << c.drag.y1;
  }
}

// Wide enough for the page to take it for a drag, not a click.
const nlohmann::json kWideDrag = {{"x", 10}, {"y", 20}, {"w", 5}, {"h", 4}, {"vw", 1920}, {"vh", 1080}};

TEST_F(Capture, MemoryForAWholeScreenCutIsMadeWhileTheUserSelects) {
  platform::release_spare_pixels();
  start_capture(app);
  ASSERT_TRUE(app.advance(0ms));
  for (int i = 0; i < 1000 && platform::spare_pixel_buffers() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(platform::spare_pixel_buffers(), 1u);
  // The largest display's whole screen takes it, and gives it back.
  EXPECT_EQ(finish("overlay-2", {{"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}, {"vw", 1920}, {"vh", 1080}}),
            R"j({"message":"Copied to clipboard","toast":true,"editor":false})j");
  EXPECT_EQ(platform::spare_pixel_buffers(), 1u);
  ASSERT_EQ(clipboard->copied.size(), 1u);
  EXPECT_EQ(clipboard->copied.back().width, 1920u);
}

TEST_F(Capture, TheEarlyCutIsOnTheClipboardBeforeThePageAsks) {
  const shell::DragRelease drag{10, 20, 15, 24, 1920, 1080};  // the pixels of kWideDrag
  cut_early(app, "overlay-2", drag);
  EXPECT_EQ(clipboard->prepared, 0);  // no capture showing
  start_capture(app);
  cut_early(app, "overlay-2", drag);
  ASSERT_EQ(clipboard->copied.size(), 1u);
  EXPECT_EQ(clipboard->copied.back().width, 5u);
  cut_early(app, "overlay-2", {0, 0, 50, 50, 1920, 1080});  // the page takes only the first drag
  EXPECT_EQ(clipboard->prepared, 1);
  EXPECT_EQ(finish("overlay-2", kWideDrag), R"j({"message":"Copied to clipboard","toast":true,"editor":false})j");
  EXPECT_EQ(clipboard->copied.size(), 1u);  // not cut, encoded or copied again
  EXPECT_EQ(clipboard->prepared, 1);
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));

  // The page chose other pixels than the window system reported: its own
  // copy comes after the early one, even one that lands late.
  start_capture(app);
  clipboard->hold_copies = true;
  cut_early(app, "overlay-2", {0, 0, 50, 50, 1920, 1080});
  clipboard->hold_copies = false;
  std::thread late([this] {
    std::this_thread::sleep_for(100ms);
    clipboard->release_held();
  });
  EXPECT_EQ(finish("overlay-2", kWideDrag), R"j({"message":"Copied to clipboard","toast":true,"editor":false})j");
  late.join();
  ASSERT_EQ(clipboard->copied.size(), 3u);
  EXPECT_EQ(clipboard->prepared, 3);
  EXPECT_EQ(clipboard->copied.back().width, 5u);
  EXPECT_EQ(clipboard->copied.back().pixels[2], static_cast<unsigned char>(1450));
}

TEST_F(Capture, ACancelledCaptureLeavesTheClipboardAlone) {
  const shell::DragRelease drag{10, 20, 15, 24, 1440, 900};
  // Released, then Escape while the early copy's PNG is made.
  start_capture(app);
  clipboard->before_copy = [this] { end_capture(app); };
  cut_early(app, "overlay-1", drag);
  clipboard->before_copy = nullptr;
  EXPECT_EQ(finish("overlay-1", kWideDrag), "error: capture cancelled");
  EXPECT_TRUE(clipboard->copied.empty());
  ASSERT_TRUE(app.advance(250ms));

  // Escape while the finish waits for its own PNG: the same.
  start_capture(app);
  clipboard->before_copy = [this] { end_capture(app); };
  EXPECT_EQ(finish("overlay-1", kWideDrag), "error: capture cancelled");
  EXPECT_TRUE(clipboard->copied.empty());
  clipboard->before_copy = nullptr;
  ASSERT_TRUE(app.advance(250ms));

  // A new capture forgets the early cut of the last one, and cuts early again.
  start_capture(app);
  cut_early(app, "overlay-1", drag);
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));
  start_capture(app);
  EXPECT_EQ(finish("overlay-1", kWideDrag), R"j({"message":"Copied to clipboard","toast":true,"editor":false})j");
  EXPECT_EQ(clipboard->copied.size(), 2u);
  EXPECT_EQ(clipboard->prepared, 4);
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));
  start_capture(app);
  cut_early(app, "overlay-1", drag);
  EXPECT_EQ(clipboard->copied.size(), 3u);
}

TEST_F(Capture, AnOverlayGoesOnScreenOnlyOnceItsPageHasLoaded) {
  // The overlay of a display that came after start-up, its page still loading.
  ASSERT_TRUE(build_overlay_window(app, 2, {1440, 0, 1920, 1080}));
  app.find("overlay-2")->page_loaded = false;
  session->pointer_at = platform::PointerLocation{1500, 10};  // over display 2: it becomes key
  app.log.clear();
  start_capture(app);
  auto ops_of = [&](const std::string& label) {
    std::vector<std::string> out;
    for (const auto& line : app.log)
      if (line.starts_with(label + ": ")) out.push_back(line.substr(label.size() + 2));
    return out;
  };
  const std::string show =
      "eval window.__kvShow && window.__kvShow(" + std::to_string(capture_state(app).capture_serial) + ")";
  auto first = ops_of("overlay-1");
  EXPECT_NE(std::find(first.begin(), first.end(), show), first.end());
  auto second = ops_of("overlay-2");
  EXPECT_NE(std::find(second.begin(), second.end(), "waits for its page"), second.end());
  EXPECT_EQ(std::find(second.begin(), second.end(), show), second.end());
  EXPECT_EQ(std::find(second.begin(), second.end(), "show"), second.end());

  app.log.clear();
  app.find("overlay-2")->load_page();
  EXPECT_THAT(ops_of("overlay-2"), ::testing::ElementsAre(show, "show", "alpha 1", "raise", "crosshair", "focus"));
  EXPECT_TRUE(capture_state(app).overlay_map[2].live);

  // A page that loads after the capture ended shows nothing.
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));
  app.find("overlay-2")->page_loaded = false;
  start_capture(app);
  end_capture(app);
  app.log.clear();
  app.find("overlay-2")->load_page();
  EXPECT_TRUE(ops_of("overlay-2").empty());
}

TEST_F(Capture, OverlaysBuiltAheadStayOffScreenUntilTheirPagesShowTheCapture) {
  // The shortcut right after launch: of the overlays built ahead, hidden, one
  // page has loaded but is slow to answer, the other is still loading.
  prewarm_overlays(app);
  auto first = app.find("overlay-1"), second = app.find("overlay-2");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(!first->visible && !second->visible);
  first->hold_answers = true;
  second->page_loaded = false;
  start_capture(app);
  ASSERT_TRUE(capture_state(app).capture_active);
  EXPECT_FALSE(first->on_screen());
  EXPECT_FALSE(second->on_screen());

  ASSERT_EQ(first->held.size(), 1u);
  std::exchange(first->held, {})[0](true);
  EXPECT_TRUE(first->on_screen());
  EXPECT_FALSE(second->on_screen());
  second->load_page();
  EXPECT_TRUE(second->on_screen());
  EXPECT_EQ(second->position->x, 1440);
}

TEST_F(Capture, APageThatDoesNotShowTheCaptureInTimeEndsIt) {
  capture_state(app).page_answer_bound = 100ms;
  capture_state(app).page_load_bound = 150ms;
  struct Case {
    const char* name;
    bool loads, answers;
    bool ended;
  };
  const Case cases[] = {
      {"every page answers", true, true, false},
      {"a page answers false", true, false, true},
      {"a page never answers", true, true, true},
      {"a page never loads", false, true, true},
  };
  ASSERT_TRUE(build_overlay_window(app, 2, {1440, 0, 1920, 1080}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = app.find("overlay-2");
    w->page_loaded = c.loads;
    w->answers = c.answers;
    w->hold_answers = std::string_view(c.name) == "a page never answers";
    start_capture(app);
    ASSERT_TRUE(capture_state(app).capture_active);
    ASSERT_TRUE(app.advance(400ms));
    EXPECT_EQ(capture_state(app).capture_active, !c.ended);
    if (!c.ended) end_capture(app);
    ASSERT_TRUE(app.advance(250ms));
    EXPECT_EQ(app.find("overlay-1")->visible, false) << "hidden at the end";
    w->load_page();
    w->held.clear();
  }
}

TEST_F(Capture, APageLostDuringTheCaptureEndsItOrShowsItAgain) {
  start_capture(app);
  ASSERT_EQ(app.built.size(), 2u);
  ASSERT_TRUE(app.built[1].on_page_lost);
  app.built[1].on_page_lost();  // overlay-2's web process went away
  EXPECT_FALSE(capture_state(app).capture_active);
  EXPECT_EQ(app.find("overlay-2")->alpha, 0);
  ASSERT_TRUE(app.advance(250ms));
  EXPECT_FALSE(app.find("overlay-1")->visible);

  // At idle the reload is all there is to it, and the next capture works.
  app.built[1].on_page_lost();
  EXPECT_FALSE(capture_state(app).capture_active);
  start_capture(app);
  EXPECT_TRUE(capture_state(app).capture_active);
  EXPECT_EQ(finish("overlay-2", kWideDrag), R"j({"message":"Copied to clipboard","toast":true,"editor":false})j");
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));

  // Lost before its page showed the capture (found out only when it was asked
  // to): off the screen, and shown again once reloaded; the capture goes on,
  // the reload getting the time a load gets, not what was left of the ask's.
  capture_state(app).page_answer_bound = 100ms;
  capture_state(app).page_load_bound = 1000ms;
  auto w = app.find("overlay-2");
  w->hold_answers = true;
  start_capture(app);
  w->page_loaded = false;
  app.log.clear();
  app.built[1].on_page_lost();
  EXPECT_TRUE(capture_state(app).capture_active);
  EXPECT_FALSE(w->visible);
  ASSERT_TRUE(app.advance(300ms));
  EXPECT_TRUE(capture_state(app).capture_active);
  w->hold_answers = false;
  w->load_page();
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(capture_state(app).overlay_map[2].live);
  const std::string show =
      "overlay-2: eval window.__kvShow && window.__kvShow(" + std::to_string(capture_state(app).capture_serial) + ")";
  EXPECT_NE(std::find(app.log.begin(), app.log.end(), show), app.log.end());
}

}  // namespace
}  // namespace kv::capture
