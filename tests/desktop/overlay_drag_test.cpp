// A real overlay window: its page composited over the kept frame, and the
// left-button drags it reports before the page hears of them.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/finish_capture.h"
#include "platform/linux/x11_screen_grabber.h"
#include "platform/screen_frame.h"
#include "product_pages.h"
#include "shell/gtk/gtk_shell.h"
// After the shell's headers: Xlib's Status macro would rename kv::Status.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#undef Status

namespace kv::shell::gtk {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 800;
constexpr int kHeight = 600;

bool xdo(const std::string& args) {
  return std::system(("xdotool " + args).c_str()) == 0;
}

// The screen's colour at one point, as "r,g,b".
std::string screen_rgb(int x, int y) {
  std::string cmd =
      "import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) + " -depth 8 txt:- | tail -n 1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return {};
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, pipe) ? buf : "";
  pclose(pipe);
  auto open = out.find('('), close = out.find(')');
  if (open == std::string::npos || close == std::string::npos) return out;
  std::string rgb = out.substr(open + 1, close - open - 1);
  std::string clean;
  for (char c : rgb)
    if (c != ' ') clean += c;
  return clean;
}

// Polls the screen until the point shows `rgb` or the bound passes; the last colour.
std::string screen_rgb_when(int x, int y, const std::string& rgb, std::chrono::seconds bound = 10s) {
  auto until = std::chrono::steady_clock::now() + bound;
  std::string got;
  do {
    got = screen_rgb(x, y);
    if (got == rgb) break;
  } while (std::chrono::steady_clock::now() < until);
  return got;
}

// Whether any pixel of a short column is brighter than the dim: one of the
// page's dashed guide lines is on the screen.
bool guide_at(int x, int y) {
  for (int dy = 0; dy < 8; ++dy) {
    std::string rgb = screen_rgb(x, y + dy);
    if (!rgb.empty() && std::atoi(rgb.c_str()) > 180) return true;
  }
  return false;
}

// An overlay at the top left, built hidden as the capture builds them.
WindowOptions overlay_options() {
  WindowOptions o;
  o.label = "overlay-1";
  o.kind = WindowKind::Overlay;
  o.page = "overlay.html";
  o.title = "overlay-1";
  o.inner_size = {kWidth, kHeight};
  o.position = Point{0, 0};
  o.transparent = true;
  o.visible = false;
  o.focused = false;
  o.hardware_acceleration = true;
  return o;
}

struct Recorder {
  std::mutex mutex;
  std::vector<DragRelease> drags;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return drags.size();
  }
};

TEST(OverlayWindow, PaintsThePageOverTheFrameAndReportsLeftButtonDrags) {
  auto shell = test::product_shell();
  ASSERT_TRUE(shell) << shell.error();
  auto recorder = std::make_shared<Recorder>();
  // A white frame: what shows through the page's dim must come from it.
  std::shared_ptr<const PixelStore> white = [] {
    auto store = platform::make_pixel_store(std::size_t{kWidth} * kHeight * 4);
    std::memset(store->data(), 255, store->size());
    return store;
  }();

  int code = (*shell)->run([&](App& app) -> Status {
    app.tasks().spawn_after(90s, [&app] { app.exit(99); });
    WindowOptions o = overlay_options();
    o.on_drag_released = [recorder](const DragRelease& d) {
      std::lock_guard lock(recorder->mutex);
      recorder->drags.push_back(d);
    };
    auto built = app.build_window(o);
    if (!built) return fail(built.error());
    auto w = *built;
    auto loaded = std::make_shared<std::promise<void>>();
    w->when_page_loaded([loaded] { loaded->set_value(); });
    app.tasks().spawn([&app, w, &white, recorder, loaded] {
      ASSERT_EQ(loaded->get_future().wait_for(30s), std::future_status::ready) << "the page never loaded";
      xdo("mousemove 700 100");
      w->set_backdrop(Backdrop{kWidth, kHeight, kWidth * 4, white, 0.42});
      w->show();
      w->set_focus();
      // 0.42 black over white, from the window itself: the page has drawn nothing yet.
      EXPECT_EQ(screen_rgb_when(400, 300, "148,148,148"), "148,148,148");
      auto answered = std::make_shared<std::promise<bool>>();
      w->eval_then("window.__kvShow && window.__kvShow()", [answered](bool live) { answered->set_value(live); });
      auto live = answered->get_future();
      ASSERT_EQ(live.wait_for(30s), std::future_status::ready);
      EXPECT_TRUE(live.get()) << "the page answers that it shows the capture";
      // Once the page's picture is on the screen (its guide follows the
      // pointer), its dim is in the window's place, not on top of it.
      xdo("mousemove 200 200");
      auto until = std::chrono::steady_clock::now() + 15s;
      bool guide = false;
      while (!(guide = guide_at(200, 300)) && std::chrono::steady_clock::now() < until)
        xdo("mousemove 200 201 mousemove 200 200");
      EXPECT_TRUE(guide) << "the page drew its guides";
      EXPECT_EQ(screen_rgb(400, 300), "148,148,148");
      // While a drag is held: the frame clear in the selection, dimmed once around it,
      // however many frames the page drew on the way.
      xdo("mousemove 100 100 mousedown 1 mousemove 200 200 mousemove 300 300 mousemove 400 400");
      EXPECT_EQ(screen_rgb_when(250, 250, "254,254,254"), "254,254,254");
      EXPECT_EQ(screen_rgb(600, 500), "148,148,148");
      xdo("key Escape mouseup 1");
      app.tasks().sleep_for(300ms);

      struct Case {
        const char* name;
        std::string input;
        std::optional<platform::PixelRect> selection;  // none: no report
      };
      const Case cases[] = {
          {"down and right", "mousemove 100 80 mousedown 1 mousemove 220 170 mousemove 340 260 mouseup 1",
           platform::PixelRect{100, 80, 240, 180}},
          {"up and left", "mousemove 600 500 mousedown 1 mousemove 500 420 mousemove 420 380 mouseup 1",
           platform::PixelRect{420, 380, 180, 120}},
          {"out of the window", "mousemove 700 520 mousedown 1 mousemove 850 650 mousemove 950 700 mouseup 1",
           platform::PixelRect{700, 520, 100, 80}},
          {"right button during the drag",
           "mousemove 100 100 mousedown 1 mousemove 300 300 mousedown 3 mouseup 3 mouseup 1", std::nullopt},
          {"Escape during the drag", "mousemove 100 100 mousedown 1 mousemove 300 300 key Escape mouseup 1",
           std::nullopt},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The page may end its capture on some of these; show it again each time.
        w->eval("window.__kvShow && window.__kvShow()");
        std::size_t before = recorder->count();
        EXPECT_TRUE(xdo(c.input));
        if (c.selection) {
          auto until = std::chrono::steady_clock::now() + 10s;
          while (recorder->count() == before && std::chrono::steady_clock::now() < until) app.tasks().sleep_for(20ms);
        } else {
          app.tasks().sleep_for(300ms);  // nothing is to come
        }
        std::lock_guard lock(recorder->mutex);
        if (!c.selection) {
          EXPECT_EQ(recorder->drags.size(), before);
          continue;
        }
        ASSERT_EQ(recorder->drags.size(), before + 1);
        const DragRelease& d = recorder->drags.back();
        EXPECT_EQ(d.width, kWidth);
        EXPECT_EQ(d.height, kHeight);
        EXPECT_EQ(capture::selection_of_drag(d, 1), c.selection);
      }

      // Click-through: nothing is reported.
      w->set_ignore_cursor_events(true);
      std::size_t before = recorder->count();
      xdo("mousemove 100 100 mousedown 1 mousemove 300 300 mouseup 1");
      app.tasks().sleep_for(300ms);
      EXPECT_EQ(recorder->count(), before);

      // Hidden, it is parked off the screen and stays mapped; shown again, it
      // is back in its place.
      auto mapped = [&app](bool want) {
        auto until = std::chrono::steady_clock::now() + 10s;
        bool is = !want;
        while ((is = xdo("search --onlyvisible --name '^overlay-1$' >/dev/null")) != want &&
               std::chrono::steady_clock::now() < until)
          app.tasks().sleep_for(50ms);
        return is;
      };
      w->hide();
      EXPECT_TRUE(mapped(true));
      EXPECT_NE(screen_rgb_when(600, 500, "255,255,255", 2s), "148,148,148");
      w->set_backdrop(Backdrop{kWidth, kHeight, kWidth * 4, white, 0.42});
      w->show();
      EXPECT_TRUE(mapped(true));
      EXPECT_EQ(screen_rgb_when(600, 500, "148,148,148"), "148,148,148");  // away from the page's last reply
      app.exit(0);
    });
    return {};
  });
  EXPECT_EQ(code, 0) << "99: the scenario did not finish in time";
}

// The colour of one root pixel, read on a connection of the test's own.
std::array<int, 3> root_rgb(int x, int y) {
  std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(nullptr), XCloseDisplay);
  if (!d) return {-1, -1, -1};
  XImage* image = XGetImage(d.get(), DefaultRootWindow(d.get()), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return {-1, -1, -1};
  const unsigned long p = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
}

// The root's colour once the windows of an earlier test have gone: their
// shell's last requests may still wait in the display connection it shares.
std::array<int, 3> root_rgb_once_bare(int x, int y) {
  gdk_display_flush(gdk_display_get_default());
  const std::array<int, 3> white{255, 255, 255};
  for (auto until = std::chrono::steady_clock::now() + 10s;
       root_rgb(x, y) != white && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  return root_rgb(x, y);
}

// The root painted white and grabbed as the capture grabs it.
void grab_white_root(platform::Frame& frame) {
  ASSERT_EQ(std::system("xsetroot -solid white"), 0);
  ASSERT_EQ(root_rgb_once_bare(400, 300), (std::array<int, 3>{255, 255, 255}));
  auto grabber = platform::x11::X11ScreenGrabber::create();
  ASSERT_TRUE(grabber) << grabber.error();
  ASSERT_TRUE((*grabber)->grab({0, 0, kWidth, kHeight}, frame));
}

// A frame the server holds in a shared segment is on the screen, dimmed, as
// soon as its overlay is shown: read back before the main loop has run again,
// so before the window has painted anything itself.
TEST(OverlayWindow, ShowsAFrameTheServerHoldsDimmedBeforeItsOwnFirstPaint) {
  platform::Frame frame;
  ASSERT_NO_FATAL_FAILURE(grab_white_root(frame));
  if (!frame.pixels->shared_segment()) GTEST_SKIP() << "the X server shares no memory with this process";

  auto shell = test::product_shell();
  ASSERT_TRUE(shell) << shell.error();
  std::optional<std::array<int, 3>> at_once;
  int code = (*shell)->run([&](App& app) -> Status {
    app.tasks().spawn_after(60s, [&app] { app.exit(99); });
    WindowOptions o = overlay_options();
    auto built = app.build_window(o);
    if (!built) return fail(built.error());
    auto w = *built;
    w->set_backdrop(Backdrop{frame.width, frame.height, frame.stride, frame.pixels, 0.42});
    // Shown and read back in one step of the main loop.
    app.post_later([&app, w, &at_once] {
      w->show();
      gdk_display_sync(gdk_display_get_default());
      at_once = root_rgb(400, 300);
      app.exit(0);
    });
    return {};
  });
  EXPECT_EQ(code, 0) << "99: the scenario did not finish in time";
  ASSERT_TRUE(at_once);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR((*at_once)[c], 148, 2) << "0.42 black over white, channel " << c;
}

// The X input focus, read on a connection of the test's own.
::Window input_focus() {
  static Display* dpy = XOpenDisplay(nullptr);
  ::Window focus = 0;
  int revert = 0;
  if (dpy) XGetInputFocus(dpy, &focus, &revert);
  return focus;
}

::Window input_focus_when(bool on, ::Window window, std::chrono::seconds bound = 10s) {
  auto until = std::chrono::steady_clock::now() + bound;
  ::Window got = input_focus();
  while ((got == window) != on && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    got = input_focus();
  }
  return got;
}

// Put away, an overlay keeps no keyboard focus: with no other window to take
// it back, keys would go to a window nobody sees, and every grab of the
// shortcut would make it repaint off the screen.
TEST(OverlayWindow, PutAwayItLetsGoOfTheKeyboardFocus) {
  auto shell = test::product_shell();
  ASSERT_TRUE(shell) << shell.error();
  ::Window xid = 0, focused = 0, after = 0;
  int code = (*shell)->run([&](App& app) -> Status {
    app.tasks().spawn_after(60s, [&app] { app.exit(99); });
    auto built = app.build_window(overlay_options());
    if (!built) return fail(built.error());
    auto w = *built;
    xid = static_cast<::Window>(w->native_id());
    w->show();
    w->set_focus();
    app.tasks().spawn([&app, w, xid, &focused, &after] {
      focused = input_focus_when(true, xid);
      w->hide();
      after = input_focus_when(false, xid);
      app.exit(0);
    });
    return {};
  });
  EXPECT_EQ(code, 0) << "99: the scenario did not finish in time";
  ASSERT_NE(xid, 0u);
  ASSERT_EQ(focused, xid) << "the shown overlay never took the focus";
  EXPECT_NE(after, xid) << "the overlay kept the focus off the screen";
}

GtkWidget* toplevel_titled(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title.c_str()) == 0) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// The next capture finds its overlay put away by the last one, with the last
// page's picture still in it. A paint it is asked for there must not take
// that picture for the page's dim over the new frame, or the frame would show
// bare until the window's own paint came.
TEST(OverlayWindow, RepaintedWhilePutAwayItStillShowsTheNextFrameDimmedAtOnce) {
  platform::Frame frame;
  ASSERT_NO_FATAL_FAILURE(grab_white_root(frame));
  if (!frame.pixels->shared_segment()) GTEST_SKIP() << "the X server shares no memory with this process";

  auto shell = test::product_shell();
  ASSERT_TRUE(shell) << shell.error();
  std::optional<std::array<int, 3>> at_once;
  std::atomic<int> paints_put_away = -1;  // the window's paints until it is shown again
  bool painted_when_back = false;
  int code = (*shell)->run([&](App& app) -> Status {
    app.tasks().spawn_after(60s, [&app] { app.exit(99); });
    WindowOptions o = overlay_options();
    auto built = app.build_window(o);
    if (!built) return fail(built.error());
    auto w = *built;
    static std::atomic<int> paints = 0;
    paints = 0;
    // A first dim the page's own (0.42 black over white: 148) cannot be taken
    // for: once 148 shows, the page's picture is on the screen.
    w->set_backdrop(Backdrop{frame.width, frame.height, frame.stride, frame.pixels, 0.8});
    auto loaded = std::make_shared<std::promise<void>>();
    w->when_page_loaded([loaded] { loaded->set_value(); });
    app.tasks().spawn([&app, w, loaded, &at_once, &paints_put_away, &painted_when_back, &frame] {
      ASSERT_EQ(loaded->get_future().wait_for(30s), std::future_status::ready) << "the page never loaded";
      xdo("mousemove 700 100");  // the page's guides away from the point read
      w->eval_then("window.__kvShow && window.__kvShow(1)", [w](bool) { w->show(); });
      ASSERT_EQ(screen_rgb_when(400, 300, "148,148,148", 20s), "148,148,148") << "the page's dim never showed";
      w->hide();
      ASSERT_NE(screen_rgb_when(400, 300, "255,255,255", 10s), "148,148,148") << "not put away";
      auto done = std::make_shared<std::promise<void>>();
      app.post([&app, w, done, &at_once, &paints_put_away, &frame] {
        // As the next capture does: its frame, then the window back.
        w->set_backdrop(Backdrop{frame.width, frame.height, frame.stride, frame.pixels, 0.42});
        GtkWidget* win = toplevel_titled("overlay-1");
        if (!win) return done->set_value();
        g_signal_connect(win, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                           ++paints;
                           return FALSE;
                         }),
                         nullptr);
        // Whatever asks the window to repaint while it is away: the page's
        // next picture, a resize. Painted now.
        gtk_widget_queue_draw(win);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_process_updates(gtk_widget_get_window(win), TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        paints_put_away = paints.load();
        w->show();
        gdk_display_sync(gdk_display_get_default());
        at_once = root_rgb(400, 300);
        done->set_value();
      });
      ASSERT_EQ(done->get_future().wait_for(10s), std::future_status::ready);
      // Back on the screen, it paints again.
      for (auto until = std::chrono::steady_clock::now() + 10s;
           !(painted_when_back = paints > paints_put_away) && std::chrono::steady_clock::now() < until;)
        app.tasks().sleep_for(20ms);
      app.exit(0);
    });
    return {};
  });
  EXPECT_EQ(code, 0) << "99: the scenario did not finish in time";
  EXPECT_EQ(paints_put_away, 1) << "the repaint asked for while away";
  ASSERT_TRUE(at_once);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR((*at_once)[c], 148, 2) << "0.42 black over white at once, channel " << c;
  EXPECT_TRUE(painted_when_back);
}

}  // namespace
}  // namespace kv::shell::gtk
