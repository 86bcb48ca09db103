// Whole-program capture timings on the current display, side by side with the
// peer tools in the same run (bench/capture_bench.sh sets the stage):
//  (a) key press of the shortcut -> the overlay's first paint on screen,
//      against `flameshot gui` from its start to its overlay's first paint;
//  (b) mouse release over a full-screen selection -> the clipboard answering
//      with the PNG, against `scrot` grabbing and encoding the screen to a file;
//  and the memory (PSS) of all the program's processes once the idle before
//  the first timed capture is over (bench/footprint_bench.sh gives the
//  idle figures, and those after a capture and an editor). The first
//  timed capture comes after KV_BENCH_IDLE_SECONDS (30) idle seconds, and
//  so do KV_BENCH_IDLE_ROUNDS - 1 (2) more before the repeated ones; (a) is
//  also given for the capture 5 s after start-up, when that one showed.
//
//   capture_bench KORVENDAL [runs]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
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
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "screen_probe.h"

extern char** environ;

namespace {

using namespace kv::bench;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Hears when the CLIPBOARD selection changes hands, on a connection of its own.
struct ClipboardWatch {
  Display* dpy = XOpenDisplay(nullptr);
  Atom clipboard = dpy ? XInternAtom(dpy, "CLIPBOARD", False) : None;
  int event_base = 0;
  bool ok = false;
  ClipboardWatch() {
    int error_base = 0;
    if (!dpy || !XFixesQueryExtension(dpy, &event_base, &error_base)) return;
    XFixesSelectSelectionInput(dpy, DefaultRootWindow(dpy), clipboard, XFixesSetSelectionOwnerNotifyMask);
    ok = true;
  }
  Window owner() const { return XGetSelectionOwner(dpy, clipboard); }
  void drain() const {
    XSync(dpy, False);
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
    }
  }
  // Waits until an owner other than `previous` takes the selection.
  bool wait_new_owner(Window previous, double timeout_ms) const {
    auto t0 = Clock::now();
    while (ms_since(t0) < timeout_ms) {
      while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == event_base + XFixesSelectionNotify &&
            reinterpret_cast<XFixesSelectionNotifyEvent*>(&e)->owner != previous)
          return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
};

using kv::bench::ScreenProbe;

// Whether a window covering the whole screen is on it, as the overlay is
// while a capture shows.
bool overlay_on_screen(Display* dpy, int width, int height) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes a;
    found = XGetWindowAttributes(dpy, children[i], &a) && a.override_redirect && a.map_state == IsViewable &&
            a.x == 0 && a.y == 0 && a.width == width && a.height == height;
  }
  if (children) XFree(children);
  return found;
}

void wait_no_overlay(Display* dpy, int width, int height, double timeout_ms) {
  auto t0 = Clock::now();
  while (overlay_on_screen(dpy, width, height) && ms_since(t0) < timeout_ms)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// PSS in KiB of a process and its children.
long pss_tree(pid_t pid) {
  auto pss = [](pid_t p) -> long {
    std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
      if (key == "Pss:") {
        in >> value;
        return value;
      }
      in.ignore(1 << 20, '\n');
    }
    return 0;
  };
  long total = pss(pid);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
    if (ppid == pid) total += pss(std::stoi(name));
  }
  return total;
}

pid_t find_process(const std::string& comm) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "comm");
    std::string c;
    std::getline(in, c);
    if (c == comm) return std::stoi(name);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: capture_bench KORVENDAL [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  ScreenProbe s;
  if (!s.dpy) return 1;
  ClipboardWatch watch;
  const int W = s.width(), H = s.height();
  const int px = W / 2 + 37, py = H / 3 + 11;  // a probe pixel that the dim changes
  const unsigned long bare = s.pixel(px, py);

  pid_t kv = spawn({argv[1], "--autostart"});
  std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up and prewarm
  // Ready once a capture shows: on a busy machine start-up takes longer. A
  // press is repeated only long after the last, which a capture that is still
  // coming up has had time to show.
  bool ready = false;
  double startup_show = -1;  // the first press's, when it showed
  for (int i = 0; i < 6 && !ready; ++i) {
    auto t0 = Clock::now();
    s.key(XK_Control_L, XK_grave);
    ready = s.wait_pixel(px, py, bare, false, 10000);
    if (ready && i == 0) startup_show = ms_since(t0);
  }
  if (!ready) std::fprintf(stderr, "the program never showed a capture\n");
  s.key(0, XK_Escape);
  s.wait_pixel(px, py, bare, true, 5000);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The first timed capture comes after a long idle, once the program has
  // given back what it keeps between captures; the others follow one another.
  const char* idle_env = std::getenv("KV_BENCH_IDLE_SECONDS");
  const int idle_s = idle_env ? std::atoi(idle_env) : 30;
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const long kv_pss = pss_tree(kv);

  // One capture, timed into `show` and `clip`; false when its overlay never came.
  auto timed_capture = [&](std::vector<double>& show, std::vector<double>& clip) {
    auto t0 = Clock::now();
    s.key(XK_Control_L, XK_grave);
    if (!s.wait_pixel(px, py, bare, false, 5000)) {
      std::fprintf(stderr, "overlay did not appear\n");
      return false;
    }
    show.push_back(ms_since(t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The whole screen selected, then the clipboard asked for the PNG.
    const Window earlier = watch.owner();
    run({"xclip", "-selection", "clipboard", "-i", "/dev/null"});  // someone else owns it now
    // xclip holds the selection from a child that may take it after the
    // command is back: heard later, it would pass for the program's copy and
    // start the reads before there is anything to read.
    if (watch.ok) watch.wait_new_owner(earlier, 2000);
    watch.drain();
    const Window before = watch.owner();
    s.move(0, 0);
    s.button(true);
    s.move(W / 2, H / 2);
    s.move(W - 1, H - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t1 = Clock::now();
    s.button(false);
    bool got = false;
    // Asked for the PNG once the program owns the clipboard; without the
    // extension, asked over and over.
    if (watch.ok) watch.wait_new_owner(before, 10000);
    while (ms_since(t1) < 10000) {
      if (watch.ok) {
        if (run({"sh", "-c", "xclip -selection clipboard -t image/png -o > /tmp/kv-bench-clip.png 2>/dev/null"}) == 0 &&
            std::filesystem::file_size("/tmp/kv-bench-clip.png") > 0) {
          got = true;
          break;
        }
        continue;
      }
      if (run({"sh", "-c", "xclip -selection clipboard -t TARGETS -o 2>/dev/null | grep -q image/png"}) == 0 &&
          run({"sh", "-c", "xclip -selection clipboard -t image/png -o > /tmp/kv-bench-clip.png"}) == 0) {
        got = std::filesystem::file_size("/tmp/kv-bench-clip.png") > 0;
        if (got) break;
      }
    }
    if (got) clip.push_back(ms_since(t1));
    // The clipboard may answer before the page has heard of the release; the
    // next capture waits until this one is over, or its shortcut would end it.
    wait_no_overlay(s.dpy, W, H, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return true;
  };
  // A first capture after each of KV_BENCH_IDLE_ROUNDS (3) long idles: one
  // sample of it says little on a machine that does other things. The
  // repeated ones follow the last.
  const char* rounds_env = std::getenv("KV_BENCH_IDLE_ROUNDS");
  const int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
  std::vector<double> show_first, clip_first, show, clip;
  bool showing = true;
  for (int r = 0; r < rounds && showing; ++r) {
    if (r > 0) std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    showing = timed_capture(show_first, clip_first);
  }
  for (int i = 1; i < runs && showing; ++i) showing = timed_capture(show, clip);

  std::vector<double> flameshot, scrot;
  bool have_flameshot = run({"sh", "-c", "command -v flameshot >/dev/null"}) == 0;
  long flameshot_pss = 0;
  if (have_flameshot) {
    pid_t daemon = spawn({"flameshot"});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    flameshot_pss = pss_tree(find_process("flameshot") ? find_process("flameshot") : daemon);
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      pid_t gui = spawn({"flameshot", "gui"});
      if (!s.wait_pixel(px, py, bare, false, 10000)) break;
      flameshot.push_back(ms_since(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      s.key(0, XK_Escape);
      s.wait_pixel(px, py, bare, true, 5000);
      waitpid(gui, nullptr, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
  }
  bool have_scrot = run({"sh", "-c", "command -v scrot >/dev/null"}) == 0;
  for (int i = 0; have_scrot && i < runs; ++i) {
    auto t0 = Clock::now();
    run({"scrot", "-o", "/tmp/kv-bench-scrot.png"});
    scrot.push_back(ms_since(t0));
  }

  kill(kv, SIGTERM);
  waitpid(kv, nullptr, 0);

  std::printf("screen %d x %d, %d runs, medians\n", W, H, runs);
  // The median of the first captures after the idles, with their range, and
  // the median of the repeated ones.
  auto line = [&](const char* what, const char* peer_name, const std::vector<double>& first,
                  const std::vector<double>& own, const std::vector<double>& peer) {
    for (int i = 0; i < 2; ++i) {
      const std::vector<double>& v = i == 0 ? first : own;
      const double ms = v.empty() ? 0.0 : median(v);
      std::printf("%s korvendal %s %.0f ms", what, i == 0 ? "first after idle" : "repeated", ms);
      if (i == 0 && v.size() > 1)
        std::printf(" (%zu idles: %.0f-%.0f)", v.size(), *std::min_element(v.begin(), v.end()),
                    *std::max_element(v.begin(), v.end()));
      if (!peer.empty()) std::printf(" | %s %.0f ms | ratio %.3f", peer_name, median(peer), ms / median(peer));
      std::printf("\n");
    }
  };
  std::printf("first capture after %d idle seconds, %d times\n", idle_s, rounds);
  if (startup_show < 0)
    std::printf("(a) shortcut -> overlay on screen: korvendal 5 s after start-up: the first press did not show\n");
  else if (!flameshot.empty())
    std::printf(
        "(a) shortcut -> overlay on screen: korvendal 5 s after start-up %.0f ms | flameshot gui %.0f ms | ratio "
        "%.3f\n",
        startup_show, median(flameshot), startup_show / median(flameshot));
  else
    std::printf("(a) shortcut -> overlay on screen: korvendal 5 s after start-up %.0f ms\n", startup_show);
  line("(a) shortcut -> overlay on screen:", "flameshot gui", show_first, show, flameshot);
  line("(b) release -> clipboard PNG:", "scrot -o", clip_first, clip, scrot);
  std::printf("load %s", load_average().c_str());
  std::printf("\nPSS %d s after a capture: korvendal (all processes) %ld KiB", idle_s, kv_pss);
  if (flameshot_pss) std::printf(" | flameshot daemon %ld KiB", flameshot_pss);
  std::printf("\n");
  return show_first.empty() || clip_first.empty() ? 1 : 0;
}
