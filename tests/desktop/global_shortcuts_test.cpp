// Global shortcuts against a real X server: key presses sent through XTest by
// xdotool, and a second X client holding a combination.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/linux/x11_global_shortcuts.h"
#include "xdotool.h"

// Xlib after gtest and our headers: its macros (None, Status) clash with both.
// clang-format off
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status
// clang-format on

namespace kv::platform::x11 {
namespace {

using namespace std::chrono_literals;

struct Event {
  Accelerator shortcut;
  ShortcutState state;
};

class GlobalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
    auto created = X11GlobalShortcuts::create();
    ASSERT_TRUE(created) << created.error();
    shortcuts = std::move(*created);
    shortcuts->set_handler([this](const Accelerator& a, ShortcutState s) { events.push_back({a, s}); });
  }

  // Runs xdotool with `args` while the main loop turns, until it has exited
  // and `done` holds (or the time is up).
  void xdotool(std::vector<std::string> args, const std::function<bool()>& done) {
    pid_t pid = test::spawn_xdotool(std::move(args));
    ASSERT_NE(pid, 0);
    bool exited = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline && !(exited && done())) {
      int status = 0;
      if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdotool failed";
      }
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(2ms);
    }
    if (!exited) waitpid(pid, nullptr, 0);
  }

  Accelerator parsed(std::string_view text) {
    auto a = shortcuts->parse(text);
    EXPECT_TRUE(a) << a.error();
    return a.value_or(Accelerator{});
  }

  std::unique_ptr<X11GlobalShortcuts> shortcuts;
  std::vector<Event> events;
};

TEST_F(GlobalShortcutsTest, ARealKeyPressFiresUntilUnregistered) {
  const Accelerator capture = parsed("Control+Backquote");
  ASSERT_TRUE(shortcuts->register_shortcut(capture));
  EXPECT_TRUE(shortcuts->is_registered(parsed("ctrl+backquote")));

  xdotool({"key", "ctrl+grave"}, [&] { return events.size() >= 2; });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].shortcut, capture);
  EXPECT_EQ(events[0].state, ShortcutState::Pressed);
  EXPECT_EQ(events[1].state, ShortcutState::Released);

  // Another combination of the same key is not ours.
  xdotool({"key", "ctrl+shift+grave"}, [] { return true; });
  EXPECT_EQ(events.size(), 2u);

  ASSERT_TRUE(shortcuts->unregister(capture));
  EXPECT_FALSE(shortcuts->is_registered(capture));
  xdotool({"key", "ctrl+grave"}, [] { return true; });
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(GlobalShortcutsTest, FiresWithCapsLockOn) {
  const Accelerator s = parsed("Alt+F5");
  ASSERT_TRUE(shortcuts->register_shortcut(s));
  xdotool({"key", "Caps_Lock", "alt+F5", "Caps_Lock"}, [&] { return events.size() >= 2; });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].shortcut, s);
}

// Counts the raw key presses ahead of the service's own filter.
class GlobalShortcutsRepeatTest : public GlobalShortcutsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    gdk_window_add_filter(gdk_get_default_root_window(), count_presses, &raw_presses);
    GlobalShortcutsTest::SetUp();
  }
  void TearDown() override { gdk_window_remove_filter(gdk_get_default_root_window(), count_presses, &raw_presses); }
  static GdkFilterReturn count_presses(GdkXEvent* native, GdkEvent*, gpointer data) {
    if (static_cast<XEvent*>(native)->type == KeyPress) ++*static_cast<int*>(data);
    return GDK_FILTER_CONTINUE;
  }
  int raw_presses = 0;
};

TEST_F(GlobalShortcutsRepeatTest, AHeldKeyFiresOncePressedAndOnceReleased) {
  ASSERT_TRUE(shortcuts->register_shortcut(parsed("Control+KeyJ")));
  // Held past the server's repeat delay.
  xdotool({"keydown", "ctrl+j", "sleep", "1.2", "keyup", "j", "keyup", "ctrl"}, [&] { return events.size() >= 2; });
  EXPECT_GE(raw_presses, 3) << "the server sent no repeated presses";
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].state, ShortcutState::Pressed);
  EXPECT_EQ(events[1].state, ShortcutState::Released);
}

// A second client's passive grab, made on a connection of its own.
struct OtherClient {
  Display* display = XOpenDisplay(nullptr);
  ~OtherClient() {
    if (display) XCloseDisplay(display);
  }
  static int on_error(Display*, XErrorEvent* e) {
    last_error = e->error_code;
    return 0;
  }
  static inline int last_error = 0;

  // Grabs and reports the X error code (0 on success).
  int grab(KeySym sym, unsigned modifiers) {
    last_error = 0;
    auto previous = XSetErrorHandler(on_error);
    XGrabKey(display, XKeysymToKeycode(display, sym), modifiers, DefaultRootWindow(display), False, GrabModeAsync,
             GrabModeAsync);
    XSync(display, False);
    XSetErrorHandler(previous);
    return last_error;
  }
};

TEST_F(GlobalShortcutsTest, ACombinationHeldByAnotherClientIsRefusedWithoutPartialGrabs) {
  OtherClient other;
  ASSERT_NE(other.display, nullptr);
  ASSERT_EQ(other.grab(XK_s, ControlMask | ShiftMask), 0);

  const Accelerator s = parsed("Control+Shift+S");
  auto r = shortcuts->register_shortcut(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the shortcut Control+Shift+KeyS is already taken by another program");
  EXPECT_FALSE(shortcuts->is_registered(s));

  // The Caps Lock and Num Lock variants we did get were let go again.
  EXPECT_EQ(other.grab(XK_s, ControlMask | ShiftMask | LockMask), 0);
  EXPECT_EQ(other.grab(XK_s, ControlMask | ShiftMask | Mod2Mask), 0);

  // And a combination nobody holds still registers.
  EXPECT_TRUE(shortcuts->register_shortcut(parsed("Control+Shift+D")));
}

}  // namespace
}  // namespace kv::platform::x11
