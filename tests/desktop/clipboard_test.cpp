// The image clipboard against a real X server: another client (xclip) reads
// back exactly the pixels copied, alpha included, as image/png and as every
// other image type offered; the PNG is made off the main thread, and a copy
// from a worker thread hops to the main thread.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  std::string command = "xclip -selection clipboard -t " + target + " -o 2>/dev/null";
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

}  // namespace
}  // namespace kv::platform::gtk
