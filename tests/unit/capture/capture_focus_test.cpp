// Which windows a capture sees as focused and in front, and what an overlay
// shows and answers when its display could not be read.
#include <gtest/gtest.h>

#include <algorithm>

#include "capture/capture_end.h"
#include "capture/capture_start.h"
#include "capture/capture_state.h"
#include "capture/finish_capture.h"
#include "state/app_state.h"
#include "support/fake_app.h"
#include "support/fake_capture.h"
#include "support/fake_services.h"

namespace kv::capture {
namespace {

using namespace std::chrono_literals;

struct CaptureFocus : ::testing::Test {
  void SetUp() override {
    app.state().manage(std::make_shared<state::AppState>(state::Settings{}));
    app.state().manage<platform::GlobalShortcuts>(std::make_shared<test::FakeShortcuts>());
    app.state().manage<platform::Displays>(displays);
    app.state().manage<platform::ScreenGrabber>(grabber);
    app.state().manage<platform::Clipboard>(std::make_shared<test::FakeClipboard>());
    app.state().manage<platform::DesktopSession>(session);
    app.state().manage<platform::MessageDialogs>(std::make_shared<test::FakeDialogs>());
    displays->displays = {test::FakeDisplays::display(1, 0, 0, 1440, 900)};
  }

  test::FakeWindow& window(const std::string& label, std::uint32_t native) {
    shell::WindowOptions o;
    o.label = label;
    (void)app.build_window(o);
    test::FakeWindow& w = *app.find(label);
    w.native = native;
    return w;
  }
  bool logged(const std::string& line) { return std::find(app.log.begin(), app.log.end(), line) != app.log.end(); }
  void capture_and_escape() {
    start_capture(app);
    end_capture(app);
    ASSERT_TRUE(app.advance(250ms));
  }

  test::FakeApp app{test::manual_time};
  std::shared_ptr<test::FakeDisplays> displays = std::make_shared<test::FakeDisplays>();
  std::shared_ptr<test::FakeGrabber> grabber = std::make_shared<test::FakeGrabber>();
  std::shared_ptr<test::FakeSession> session = std::make_shared<test::FakeSession>();
};

// The shortcut's key grab leaves the toolkit seeing no focused window; the
// window system still names the one that has the keyboard.
TEST_F(CaptureFocus, TheWindowSystemsFocusCountsWhileTheToolkitSeesNone) {
  test::FakeWindow& settings = window("settings", 0x600001);
  test::FakeWindow& editor = window("editor-1", 0x600101);
  session->active = platform::ActiveWindow{0x600001, 1000};
  session->focused = 0x600001;

  start_capture(app);
  EXPECT_TRUE(capture_state(app).settings_hidden_for_capture);
  EXPECT_FALSE(settings.visible);
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));
  EXPECT_TRUE(settings.visible);
  EXPECT_TRUE(settings.focused);

  // Without the settings window: the focused editor stays on screen and gets
  // the focus back, in front of nothing else.
  if (auto keep = app.get_window("settings")) keep->destroy();  // held while it goes
  editor.visible = true;
  session->active = platform::ActiveWindow{0x600101, 1000};
  session->focused = 0x600101;
  session->activated.clear();
  start_capture(app);
  EXPECT_EQ(capture_state(app).key_window_label, "editor-1");
  EXPECT_TRUE(capture_state(app).hidden_windows.empty());
  EXPECT_TRUE(editor.visible);
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));
  EXPECT_TRUE(editor.focused);
  EXPECT_TRUE(session->activated.empty());
}

// With the program's windows hidden first, the overlays are laid from the
// main loop once the windows below have had a moment to repaint, and never
// for a capture that ended meanwhile.
TEST_F(CaptureFocus, OverlaysWaitForTheScreenBelowTheHiddenWindows) {
  test::FakeWindow& editor = window("editor-1", 0x600101);
  start_capture(app);
  EXPECT_FALSE(editor.visible);
  EXPECT_FALSE(logged("overlay-1: backdrop"));  // start_capture returned without waiting
  ASSERT_TRUE(app.advance(100ms));
  EXPECT_TRUE(logged("overlay-1: backdrop"));
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));
  EXPECT_TRUE(editor.visible);

  app.log.clear();
  start_capture(app);
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));
  EXPECT_FALSE(logged("overlay-1: backdrop"));
  EXPECT_TRUE(editor.visible);
}

TEST_F(CaptureFocus, EachCaptureRemembersOnlyTheWindowInFrontThen) {
  session->active = platform::ActiveWindow{0x500001, 4242};
  capture_and_escape();
  EXPECT_EQ(session->activated, std::vector<std::uint32_t>{0x500001});

  // The other program's window was minimised: nothing is in front now.
  session->active.reset();
  session->activated.clear();
  capture_and_escape();
  EXPECT_TRUE(session->activated.empty());
  EXPECT_EQ(capture_state(app).previous_app_window, 0u);
  EXPECT_EQ(capture_state(app).previous_app_pid, 0);

  // Another program in front: that one, not the first.
  session->active = platform::ActiveWindow{0x700001, 4343};
  capture_and_escape();
  EXPECT_EQ(session->activated, std::vector<std::uint32_t>{0x700001});
}

TEST_F(CaptureFocus, AFailedFreezeClearsTheEarlierPictureAndSaysWhy) {
  start_capture(app);
  end_capture(app);
  ASSERT_TRUE(app.advance(250ms));
  EXPECT_TRUE(logged("overlay-1: backdrop"));

  grabber->error = "the area 1440x900 at -3000,0 lies wholly outside the 1280x800 screen";
  app.log.clear();
  testing::internal::CaptureStderr();
  start_capture(app);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(logged("overlay-1: no-backdrop"));
  EXPECT_FALSE(logged("overlay-1: backdrop"));

  auto finished = finish_capture(app, "overlay-1", {10, 20, 30, 20, {}});
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(),
            "screen capture failed: the area 1440x900 at -3000,0 lies wholly outside the 1280x800 screen");
}

}  // namespace
}  // namespace kv::capture
