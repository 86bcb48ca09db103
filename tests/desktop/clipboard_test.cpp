// The image clipboard against a real X server: another client (xclip) reads
// back exactly the pixels copied, alpha included, as image/png and as every
// other image type offered; the PNG is made off the main thread, and a copy
// from a worker thread hops to the main thread; readers of a 4K capture never
// hold up the main loop, and a clipboard manager keeps the PNG at the end.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <png.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/owned_ptr.h"
#include "platform/linux/gtk_image_clipboard.h"

namespace kv::platform::gtk {
namespace {

Result<std::vector<unsigned char>> encode_png(const RgbaBitmap& b) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = b.width;
  image.height = b.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, b.pixels.data(), 0, nullptr)) return fail("png size");
  std::vector<unsigned char> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, b.pixels.data(), 0, nullptr)) return fail("png write");
  out.resize(size);
  return out;
}

Result<RgbaBitmap> decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return fail("not a PNG");
  image.format = PNG_FORMAT_RGBA;
  RgbaBitmap out{image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return fail("bad PNG");
  return out;
}

// A PNG a reader got holds exactly `image`: its size and every byte of every pixel.
::testing::AssertionResult holds_pixels_of(const std::string& png, const RgbaBitmap& image) {
  auto decoded = decode_png(png);
  if (!decoded) return ::testing::AssertionFailure() << decoded.error() << " (" << png.size() << " bytes)";
  if (decoded->width != image.width || decoded->height != image.height)
    return ::testing::AssertionFailure() << decoded->width << " x " << decoded->height << ", not " << image.width
                                         << " x " << image.height;
  if (decoded->pixels != image.pixels) return ::testing::AssertionFailure() << "other pixels";
  return ::testing::AssertionSuccess();
}

// Every alpha level under scattered colours that a premultiplying or
// flattening step would change, and that no encoder squeezes small.
RgbaBitmap translucent_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  RgbaBitmap b{width, height, std::vector<unsigned char>(std::size_t{width} * height * 4)};
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < b.pixels.size(); i += 4) {
    state = state * 1664525u + 1013904223u;
    b.pixels[i] = static_cast<unsigned char>(state >> 24);
    b.pixels[i + 1] = static_cast<unsigned char>(state >> 16);
    b.pixels[i + 2] = static_cast<unsigned char>(state >> 8);
    b.pixels[i + 3] = static_cast<unsigned char>(i / 4);
  }
  return b;
}

std::string read_clipboard(const std::string& target) {
  // A reader given up on by a stalled owner is not waited for forever.
  std::string command = "timeout 45 xclip -selection clipboard -t " + target + " -o 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `work` on a thread of its own while the main loop answers the clipboard's clients.
void with_main_loop(const std::function<void()>& work) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  guint watchdog = g_timeout_add_seconds(
      60,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  std::thread worker([&] {
    work();
    post_to_main([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  worker.join();
  g_source_remove(watchdog);
  g_main_loop_unref(loop);
}

class ImageClipboard : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_F(ImageClipboard, OtherClientsReadTheExactPixels) {
  std::atomic<int> encodings = 0;
  GtkImageClipboard clipboard(
      [&encodings](const RgbaBitmap& b) {
        ++encodings;
        return encode_png(b);
      },
      post_to_main);

  RgbaBitmap first = translucent_image(61, 23, 0);
  std::weak_ptr<const RgbaBitmap> copied_pixels;
  {
    auto dropped = std::make_shared<const RgbaBitmap>(first);
    copied_pixels = dropped;
    ASSERT_TRUE(clipboard.copy_image(dropped));  // on the main thread: no hop
  }
  // While it owns the clipboard it keeps the PNG only, not the raw pixels.
  EXPECT_TRUE(copied_pixels.expired());

  std::string targets, png, png_again, bmp;
  with_main_loop([&] {
    targets = read_clipboard("TARGETS");
    png = read_clipboard("image/png");
    png_again = read_clipboard("image/png");
    bmp = read_clipboard("image/bmp");
  });
  EXPECT_NE(targets.find("image/png\n"), std::string::npos) << targets;
  EXPECT_NE(targets.find("image/bmp\n"), std::string::npos) << targets;
  EXPECT_LT(targets.find("image/png"), targets.find("image/bmp")) << targets;
  EXPECT_TRUE(holds_pixels_of(png, first));
  EXPECT_EQ(png_again, png);
  EXPECT_EQ(encodings, 1);  // encoded once, before the clipboard was taken
  ASSERT_GE(bmp.size(), 2u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");

  // A second image from a worker thread replaces the first.
  RgbaBitmap second = translucent_image(1200, 900, 99);  // a PNG of megabytes: sent in parts
  Status copied;
  std::string second_png;
  with_main_loop([&] {
    copied = clipboard.copy_image(std::make_shared<const RgbaBitmap>(second));
    second_png = read_clipboard("image/png");
  });
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_GT(second_png.size(), 1u << 20);
  EXPECT_TRUE(holds_pixels_of(second_png, second));
  EXPECT_EQ(encodings, 2);
}

// The types other than image/png on the clipboard now.
std::vector<std::string> image_targets() {
  std::vector<std::string> out;
  std::istringstream in(read_clipboard("TARGETS"));
  for (std::string t; std::getline(in, t);)
    if (t != "TARGETS" && t != "TIMESTAMP" && t != "MULTIPLE" && t != "SAVE_TARGETS" && t != "image/png")
      out.push_back(t);
  return out;
}

bool names_an_icon(const std::string& target) {
  return target.find("ico") != std::string::npos;
}

TEST_F(ImageClipboard, OffersOnlyTheTypesItCanServeForTheImagesSize) {
  GtkImageClipboard clipboard(encode_png, post_to_main);
  struct Case {
    std::uint32_t width, height;
    bool icons;
  };
  for (const Case& c : {Case{48, 32, true}, Case{256, 256, true}, Case{300, 200, false}, Case{100, 257, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    ASSERT_TRUE(clipboard.copy_image(std::make_shared<const RgbaBitmap>(translucent_image(c.width, c.height, 3))));
    std::vector<std::string> targets;
    std::vector<std::string> empty;
    with_main_loop([&] {
      targets = image_targets();
      for (const auto& t : targets)
        if (read_clipboard(t).empty()) empty.push_back(t);
    });
    EXPECT_FALSE(targets.empty());
    EXPECT_EQ(std::any_of(targets.begin(), targets.end(), names_an_icon), c.icons);
    EXPECT_TRUE(empty.empty()) << "offered but not served: " << testing::PrintToString(empty);
  }
}

TEST_F(ImageClipboard, EncodesOffTheMainThreadAndChangesHandsOnlyWhenStillWanted) {
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> on_main = false, main_ran = false;
  GtkImageClipboard clipboard(
      [&](const RgbaBitmap& b) {
        on_main = std::this_thread::get_id() == main_thread;
        // The main loop answers while the PNG is made: a main thread busy
        // encoding could not run this.
        post_to_main([&main_ran] { main_ran = true; });
        for (int i = 0; i < 1000 && !main_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return encode_png(b);
      },
      post_to_main);

  RgbaBitmap first = translucent_image(40, 30, 1);
  Status copied, refused;
  std::string png;
  with_main_loop([&] {
    copied = clipboard.copy_image(std::make_shared<const RgbaBitmap>(first));
    // A copy whose capture was cancelled meanwhile leaves the clipboard as it was.
    refused = clipboard.copy_prepared(
        clipboard.prepare(std::make_shared<const RgbaBitmap>(translucent_image(20, 10, 2))), [] { return false; });
    png = read_clipboard("image/png");
  });
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_FALSE(on_main);
  EXPECT_TRUE(main_ran);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "clipboard: the copy is no longer wanted");
  EXPECT_TRUE(holds_pixels_of(png, first));
}

TEST_F(ImageClipboard, ACopyBegunOnTheMainThreadLandsOnceItRunsAgain) {
  GtkImageClipboard clipboard(encode_png, post_to_main);
  RgbaBitmap image = translucent_image(40, 30, 3);
  auto landed = clipboard.copy_when_ready(std::make_shared<const RgbaBitmap>(image), [] { return true; });
  auto refused =
      clipboard.copy_when_ready(std::make_shared<const RgbaBitmap>(translucent_image(20, 10, 4)), [] { return false; });
  // The clipboard changes hands on the main thread, which has not run since.
  EXPECT_EQ(landed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  Status first, second;
  std::string png;
  with_main_loop([&] {
    first = landed.get();
    second = refused.get();
    png = read_clipboard("image/png");
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "clipboard: the copy is no longer wanted");
  EXPECT_TRUE(holds_pixels_of(png, image));
}

TEST_F(ImageClipboard, RefusesImagesWithoutPixels) {
  GtkImageClipboard clipboard(encode_png, post_to_main);
  auto empty = clipboard.copy_image(std::make_shared<const RgbaBitmap>(RgbaBitmap{0, 10, {}}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "clipboard: the image is empty");
  auto short_pixels =
      clipboard.copy_image(std::make_shared<const RgbaBitmap>(RgbaBitmap{2, 2, std::vector<unsigned char>(15)}));
  ASSERT_FALSE(short_pixels);
  EXPECT_EQ(short_pixels.error(), "clipboard: the image's pixels do not match its size");
  auto later = clipboard.copy_when_ready(std::make_shared<const RgbaBitmap>(RgbaBitmap{0, 10, {}}), {}).get();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "clipboard: the image is empty");
}

// An opaque picture with the smooth areas and the edges of a screen, whose
// PNG is of a screenshot's size.
RgbaBitmap screen_like_image(std::uint32_t width, std::uint32_t height) {
  RgbaBitmap b{width, height, std::vector<unsigned char>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      unsigned char* p = &b.pixels[(std::size_t{y} * width + x) * 4];
      const bool text = (x / 7 + y / 11) % 5 == 0 && (x * 31 + y * 17) % 13 < 6;
      p[0] = text ? 20 : static_cast<unsigned char>(x * 255 / width);
      p[1] = text ? 20 : static_cast<unsigned char>(y * 255 / height);
      p[2] = static_cast<unsigned char>((x / 64 + y / 64) % 2 ? 200 : 90);
      p[3] = 255;
    }
  return b;
}

// Decodes any image type GdkPixbuf reads and compares its colours, and its
// alpha where the type keeps one, with `image`'s.
::testing::AssertionResult holds_colours_of(const std::string& bytes, const RgbaBitmap& image) {
  OwnedPtr<GdkPixbufLoader, g_object_unref> loader(gdk_pixbuf_loader_new());
  const bool read =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !read)
    return ::testing::AssertionFailure() << "unreadable (" << bytes.size() << " bytes)";
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  const auto width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  const auto height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  if (width != image.width || height != image.height) return ::testing::AssertionFailure() << width << " x " << height;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const guchar* got = pixels + std::size_t(y) * stride + std::size_t(x) * channels;
      const unsigned char* want = &image.pixels[(std::size_t{y} * width + x) * 4];
      for (int c = 0; c < std::min(channels, 4); ++c)
        if (got[c] != want[c])
          return ::testing::AssertionFailure()
                 << "pixel " << x << ", " << y << " channel " << c << ": " << int(got[c]) << ", not " << int(want[c]);
    }
  return ::testing::AssertionSuccess();
}

// The longest stretch the main thread worked without coming back to its loop:
// the CPU time it spent between two runs of a short timer. Unlike the time on
// the clock between them, a machine busy with other work does not add to it.
class MainLoopProbe {
 public:
  MainLoopProbe() : last_(cpu_ms()), source_(g_timeout_add(5, tick, this)) {}
  ~MainLoopProbe() { g_source_remove(source_); }
  double longest_ms() const { return longest_; }

 private:
  static double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
  }
  static gboolean tick(gpointer self) {
    auto* p = static_cast<MainLoopProbe*>(self);
    const double now = cpu_ms();
    p->longest_ = std::max(p->longest_, now - p->last_);
    p->last_ = now;
    return G_SOURCE_CONTINUE;
  }
  double last_;
  double longest_ = 0;
  guint source_;
};

TEST_F(ImageClipboard, ReadersOfA4KCaptureNeverHoldUpTheMainLoop) {
  GtkImageClipboard clipboard(encode_png, post_to_main);
  const RgbaBitmap image = screen_like_image(3840, 2160);
  ASSERT_TRUE(clipboard.copy_image(std::make_shared<const RgbaBitmap>(image)));

  // Six clients at once, as clipboard history tools and pasting programs
  // ask: each type is made from the PNG, which takes seconds at this size.
  const std::vector<std::string> targets{"image/bmp",  "image/tiff", "image/bmp",
                                         "image/tiff", "image/bmp",  "image/png"};
  std::vector<std::string> read(targets.size());
  double longest_ms = 0;
  {
    MainLoopProbe probe;
    with_main_loop([&] {
      std::vector<std::thread> readers;
      for (std::size_t i = 0; i < targets.size(); ++i)
        readers.emplace_back([&, i] { read[i] = read_clipboard(targets[i]); });
      for (auto& r : readers) r.join();
    });
    longest_ms = probe.longest_ms();
  }
  // Making one of these types takes hundreds of milliseconds of work at this
  // size; answering a request from bytes at hand, a few.
  EXPECT_LT(longest_ms, 150) << "the main thread worked " << longest_ms << " ms without a break";
  for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_TRUE(holds_colours_of(read[i], image)) << targets[i];
}

TEST_F(ImageClipboard, AReaderThatGoesAwayMidwayHoldsUpNoOther) {
  GtkImageClipboard clipboard(encode_png, post_to_main);
  const RgbaBitmap image = screen_like_image(1920, 1080);  // its BMP goes in many parts
  ASSERT_TRUE(clipboard.copy_image(std::make_shared<const RgbaBitmap>(image)));
  std::string whole, after;
  with_main_loop([&] {
    // Stops reading after a few bytes: its xclip dies on the closed pipe
    // with the transfer under way, and never takes the next part.
    std::thread quitter([] {
      std::system("timeout 45 xclip -selection clipboard -t image/bmp -o 2>/dev/null | head -c 1000 >/dev/null");
    });
    whole = read_clipboard("image/bmp");
    quitter.join();
    after = read_clipboard("image/bmp");
  });
  EXPECT_TRUE(holds_colours_of(whole, image));
  EXPECT_TRUE(holds_colours_of(after, image));
}

// A clipboard manager on the display, after the freedesktop protocol: asked
// to keep a selection's types (SAVE_TARGETS), it reads the PNG as any client
// would and then says it is done.
class FakeClipboardManager {
 public:
  FakeClipboardManager() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    window_ = xcb_generate_id(c_);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c_, window_, atom("CLIPBOARD_MANAGER"), XCB_CURRENT_TIME);
    save_targets_ = atom("SAVE_TARGETS");
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeClipboardManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(c_);
  }
  bool running() const { return thread_.joinable(); }
  // The types it was asked to keep, and the PNG it read.
  std::pair<std::vector<std::string>, std::string> kept() {
    std::lock_guard lock(mutex_);
    return {asked_, png_};
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(r);
    return a;
  }
  std::string name_of(xcb_atom_t a) {
    auto* r = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr);
    std::string out = r ? std::string(xcb_get_atom_name_name(r), xcb_get_atom_name_name_length(r)) : "";
    free(r);
    return out;
  }

  void answer(const xcb_selection_request_event_t& req) {
    std::vector<std::string> asked;
    if (req.property != XCB_ATOM_NONE) {
      auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, req.requestor, req.property, XCB_ATOM_ATOM, 0, 1024),
                                       nullptr);
      if (r && r->format == 32) {
        auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(r));
        for (int i = 0; i < xcb_get_property_value_length(r) / 4; ++i) asked.push_back(name_of(atoms[i]));
      }
      free(r);
    }
    std::string png = read_clipboard("image/png");
    {
      std::lock_guard lock(mutex_);
      asked_ = asked;
      png_ = png;
    }
    xcb_selection_notify_event_t reply{};
    reply.response_type = XCB_SELECTION_NOTIFY;
    reply.time = req.time;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.property = req.property;
    // The request carries a whole 32-byte event; the struct is shorter.
    char event[32] = {};
    std::memcpy(event, &reply, sizeof reply);
    xcb_send_event(c_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, event);
    xcb_flush(c_);
  }

  void serve() {
    xcb_flush(c_);
    while (!stop_) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        if ((e->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
          auto* req = reinterpret_cast<xcb_selection_request_event_t*>(e);
          if (req->target == save_targets_) answer(*req);
        }
        free(e);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_atom_t save_targets_ = XCB_ATOM_NONE;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::vector<std::string> asked_;
  std::string png_;
  std::thread thread_;
};

// How the program ends: its main loop returns, then its clipboard goes.
void end_program(std::unique_ptr<GtkImageClipboard> clipboard) {
  g_idle_add(
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  clipboard.reset();
}

TEST_F(ImageClipboard, AClipboardManagerKeepsThePngWhenTheProgramEnds) {
  FakeClipboardManager manager;
  ASSERT_TRUE(manager.running());
  auto clipboard = std::make_unique<GtkImageClipboard>(encode_png, post_to_main);
  const RgbaBitmap image = translucent_image(1200, 900, 7);  // sent in parts
  ASSERT_TRUE(clipboard->copy_image(std::make_shared<const RgbaBitmap>(image)));

  const auto t0 = std::chrono::steady_clock::now();
  end_program(std::move(clipboard));
  const auto [asked, png] = manager.kept();
  EXPECT_EQ(asked, std::vector<std::string>{"image/png"});
  EXPECT_TRUE(holds_pixels_of(png, image));
  // It waits for the manager's answer, not for a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

TEST_F(ImageClipboard, WithoutAClipboardManagerTheProgramEndsAtOnce) {
  auto clipboard = std::make_unique<GtkImageClipboard>(encode_png, post_to_main);
  ASSERT_TRUE(clipboard->copy_image(std::make_shared<const RgbaBitmap>(translucent_image(40, 30, 8))));
  const auto t0 = std::chrono::steady_clock::now();
  end_program(std::move(clipboard));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kv::platform::gtk
