// Each program holds the state it owns: two side by side share none of it,
// and one assembled without it ends at the first use, naming what it lacks.
#include "app/program_state.h"

#include <gtest/gtest.h>

#include "app/menus.h"
#include "capture/capture_state.h"
#include "editor/editor_windows.h"
#include "support/fake_app.h"
#include "updates/update_checks.h"
#include "updates/update_status.h"

namespace kv::app {
namespace {

// One pixel of four bytes, so the buffer's size agrees with the width and height.
std::shared_ptr<const RgbaBitmap> one_pixel() {
  auto image = std::make_shared<RgbaBitmap>();
  image->width = image->height = 1;
  image->pixels.assign(4, 0xFF);
  return image;
}

TEST(ProgramState, TwoProgramsSideBySideShareNoneOfIt) {
  test::FakeApp first, second;

  ASSERT_TRUE(editor::open_editor_window(first, one_pixel(), "first", 1));
  auto opened = editor::open_editor_window(second, one_pixel(), "second", 1);
  ASSERT_TRUE(opened);
  // The numbering belongs to the program: the second one's first editor is number 1 too, although
  // the first program already has an editor-1.
  EXPECT_EQ((*opened)->label(), "editor-1");
  ASSERT_TRUE(editor::editor_info_of(first, "editor-1"));
  EXPECT_EQ(editor::editor_info_of(first, "editor-1")->title, "first \u2014 1 \u00d7 1");

  // CaptureUnderWay has to follow the capture state of its own program, so raising the flag in one
  // must not show in the other.
  capture::capture_state(first).capture_starting = true;
  EXPECT_TRUE(first.state().at<updates::CaptureUnderWay>().now());
  EXPECT_FALSE(second.state().at<updates::CaptureUnderWay>().now());

  updates::publish_update_status(first, [](updates::UpdateStatus& s) {
    s.state = "available";
    s.version = "9.0.0";
  });
  // Moves the first program's item text on, so a shared label would show in the second one below.
  relabel_update_items(first, updates::read_update_status(first), update_menu_items(first));
  EXPECT_EQ(updates::read_update_status(second).state, "");
  EXPECT_EQ(update_menu_items(second).label_for_new_item(), std::string(kCheckForUpdatesText));

  // Stays locked until the test ends; with one lock for both programs the try_lock would fail.
  auto held = updates::update_lock(first).lock();
  EXPECT_TRUE(updates::update_lock(second).try_lock());
}

TEST(ProgramStateDeathTest, AProgramAssembledWithoutItEndsAtTheFirstUse) {
  // The check runs in a child process, and the pattern is matched against what that process writes
  // to stderr.
  shell::StateMap bare;
  EXPECT_DEATH(bare.at<capture::CaptureState>(), "the program's state lacks .*CaptureState");
}

}  // namespace
}  // namespace kv::app
