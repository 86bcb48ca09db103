// What clipboard readers cost the main thread: a 3840 x 2160 screenshot (the
// benchmark desktop) is copied with the program's own clipboard and PNG
// encoder, then read by xclip, one type at a time and then six readers at
// once; for each, the longest stretch of the main thread's CPU time between
// two runs of a 2 ms timer (the longest the main loop was held), the longest
// gap on the clock between those runs, and how long the readers took.
//   bash scripts/with-display build/dev/bench/clipboard_bench [image.png] [rounds]
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "output/png_bytes.h"
#include "platform/linux/gtk_image_clipboard.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Probe {
  double last_cpu = cpu_ms(), longest_cpu = 0, longest_wall = 0;
  Clock::time_point last_wall = Clock::now();
  static gboolean tick(gpointer self) {
    auto* p = static_cast<Probe*>(self);
    const double cpu = cpu_ms();
    const auto wall = Clock::now();
    p->longest_cpu = std::max(p->longest_cpu, cpu - p->last_cpu);
    p->longest_wall = std::max(p->longest_wall, std::chrono::duration<double, std::milli>(wall - p->last_wall).count());
    p->last_cpu = cpu;
    p->last_wall = wall;
    return G_SOURCE_CONTINUE;
  }
};

std::size_t read_clipboard(const std::string& target) {
  std::string command = "timeout 120 xclip -selection clipboard -t " + target + " -o 2>/dev/null";
  std::size_t size = 0;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) size += n;
    pclose(p);
  }
  return size;
}

struct Round {
  double cpu, wall, readers_ms;
  std::size_t bytes;
};

// Runs the readers on threads of their own while the main loop runs.
Round read_with(const std::vector<std::string>& targets) {
  Probe probe;
  guint source = g_timeout_add(2, Probe::tick, &probe);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::size_t bytes = 0;
  double readers_ms = 0;
  std::thread worker([&] {
    const auto t0 = Clock::now();
    std::vector<std::size_t> sizes(targets.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < targets.size(); ++i)
      readers.emplace_back([&, i] { sizes[i] = read_clipboard(targets[i]); });
    for (auto& r : readers) r.join();
    readers_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    for (auto s : sizes) bytes += s;
    g_idle_add(
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
  });
  g_main_loop_run(loop);
  worker.join();
  g_source_remove(source);
  g_main_loop_unref(loop);
  return {probe.longest_cpu, probe.longest_wall, readers_ms, bytes};
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  const std::string path = argc > 1 ? argv[1] : KV_SOURCE_DIR "/../shared/bench/desk-3840x2160.png";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error ? error->message : "unreadable");
    return 1;
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  const auto width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  const auto height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  kv::RgbaBitmap image{width, height, std::vector<unsigned char>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    std::copy_n(gdk_pixbuf_read_pixels(rgba) + std::size_t(y) * gdk_pixbuf_get_rowstride(rgba), width * 4,
                image.pixels.begin() + std::ptrdiff_t(std::size_t{y} * width * 4));
  g_object_unref(rgba);
  g_object_unref(pixbuf);

  kv::platform::gtk::GtkImageClipboard clipboard(
      kv::output::encode_png_bytes, [](std::function<void()> fn) { fn(); },
      [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); });
  if (auto copied = clipboard.copy_image(std::make_shared<const kv::RgbaBitmap>(std::move(image))); !copied) {
    std::fprintf(stderr, "%s\n", copied.error().c_str());
    return 1;
  }

  std::printf(
      "%u x %u, %d rounds; the worst round of each: main thread's longest CPU stretch | longest clock gap | "
      "readers' time\n",
      width, height, rounds);
  std::vector<std::vector<std::string>> cases;
  for (const char* t : {"image/png", "image/bmp", "image/tiff", "image/jpeg"}) cases.push_back({t});
  cases.push_back(std::vector<std::string>(6, "image/bmp"));
  cases.push_back(std::vector<std::string>(6, "image/tiff"));
  for (const auto& targets : cases) {
    Round worst{0, 0, 0, 0};
    for (int r = 0; r < rounds; ++r) {
      Round got = read_with(targets);
      worst = {std::max(worst.cpu, got.cpu), std::max(worst.wall, got.wall), std::max(worst.readers_ms, got.readers_ms),
               got.bytes};
    }
    std::printf("%zu x %-11s %7.1f ms | %7.1f ms | %7.0f ms (%zu bytes read)\n", targets.size(), targets[0].c_str(),
                worst.cpu, worst.wall, worst.readers_ms, worst.bytes);
  }
  return 0;
}
