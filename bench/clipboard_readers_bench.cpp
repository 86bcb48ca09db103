// The capture shortcut while clipboard readers are at work, in the whole
// program on the current display (bench/clipboard_readers_bench.sh sets the
// stage): a capture of the whole screen is copied, then six `xclip -t TYPE -o`
// readers start at once and the shortcut is pressed; timed from the key
// press to the overlay's dim on screen, against the same press with no
// reader.
//
//   clipboard_readers_bench KORVENDAL [runs] [type]
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "screen_probe.h"

extern char** environ;

using namespace kv::bench;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: clipboard_readers_bench KORVENDAL [runs] [type]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string type = argc > 3 ? argv[3] : "image/bmp";
  ScreenProbe s;
  if (!s.dpy) return 1;
  const int W = s.width(), H = s.height();
  const int px = W / 2 + 37, py = H / 3 + 11;  // a probe pixel that the dim changes
  const unsigned long bare = s.pixel(px, py);

  pid_t kv = spawn({argv[1], "--autostart"});
  std::this_thread::sleep_for(std::chrono::seconds(5));
  bool ready = false;
  for (int i = 0; i < 6 && !ready; ++i) {
    s.key(XK_Control_L, XK_grave);
    ready = s.wait_pixel(px, py, bare, false, 10000);
  }
  if (!ready) {
    std::fprintf(stderr, "the program never showed a capture\n");
    kill(kv, SIGTERM);
    return 1;
  }
  // The whole screen to the clipboard.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.move(0, 0);
  s.button(true);
  s.move(W / 2, H / 2);
  s.move(W - 1, H - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.button(false);
  bool copied = false;
  for (auto t0 = Clock::now(); !copied && ms_since(t0) < 20000;)
    copied = run({"sh", "-c",
                  "xclip -selection clipboard -t TARGETS -o 2>/dev/null | grep -qx " + type +
                      " && xclip -selection clipboard -t image/png -o 2>/dev/null | head -c 8 | grep -q PNG"}) == 0;
  if (!copied) {
    std::fprintf(stderr, "the capture never reached the clipboard\n");
    kill(kv, SIGTERM);
    return 1;
  }
  s.wait_pixel(px, py, bare, true, 10000);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  int unanswered = 0;  // readers that failed or were given up
  // One press, timed; false when the overlay never came.
  auto timed_press = [&](int readers, std::vector<double>& out) {
    std::vector<pid_t> pids;
    for (int i = 0; i < readers; ++i)
      pids.push_back(spawn({"timeout", "60", "xclip", "-selection", "clipboard", "-t", type, "-o"}));
    // The readers' requests reach the program before the key does.
    if (readers) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = Clock::now();
    s.key(XK_Control_L, XK_grave);
    const bool shown = s.wait_pixel(px, py, bare, false, 30000);
    if (shown) out.push_back(ms_since(t0));
    // A reader the program never finished answering is given up after a minute.
    for (pid_t p : pids) {
      int status = 0;
      waitpid(p, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++unanswered;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.key(0, XK_Escape);
    s.wait_pixel(px, py, bare, true, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return shown;
  };
  std::vector<double> alone, with_readers;
  for (int i = 0; i < runs; ++i) {
    if (!timed_press(0, alone)) std::fprintf(stderr, "overlay did not appear\n");
    if (!timed_press(6, with_readers)) std::fprintf(stderr, "overlay did not appear with readers\n");
  }
  kill(kv, SIGTERM);
  waitpid(kv, nullptr, 0);

  auto line = [](const char* what, const std::vector<double>& v) {
    if (v.empty()) return std::printf("%s: never shown\n", what), void();
    std::printf("%s: median %.0f ms, range %.0f-%.0f ms (%zu presses)\n", what, median(v),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), v.size());
  };
  std::printf("screen %d x %d, shortcut -> overlay on screen\n", W, H);
  line("no reader", alone);
  line(("six " + type + " readers").c_str(), with_readers);
  std::printf("readers not answered within a minute, or failed: %d of %d\n", unanswered, 6 * runs);
  return alone.empty() || with_readers.empty() ? 1 : 0;
}
