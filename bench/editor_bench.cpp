// The editor on a whole-screen capture of the current display (bench/editor_bench.sh
// sets a 3840 x 2160 stage), the real program driven through XTest:
//  (a) mouse release of the capture -> the test build's stand-in editor page
//      holding the image in its canvas, one frame later;
//  (b) the same with the real editor page: its first frame showing the image;
//  (c) frame intervals of the real editor page while a rectangle and then a
//      pixelation are dragged over the image: median and 95th percentile.
// The pages' moments come from the test build's frame probe, stamped by the
// program with the monotonic clock this benchmark reads too.
//
//   editor_bench KORVENDAL [runs]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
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
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "screen_probe.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double now_us() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}
double median(std::vector<double> v) {
  return percentile(std::move(v), 0.5);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The program with its standard error in `log`.
pid_t spawn_program(const std::string& program, const std::string& log, const std::vector<std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--autostart"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

struct Mark {
  std::string name, label, detail;
  double at_us = 0;
};

// The "test-mark" lines of the program's log, read as they come.
struct MarkLog {
  std::string path;
  std::size_t offset = 0;
  std::vector<Mark> marks;

  void read_new() {
    std::ifstream in(path);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset += line.size() + 1;
      if (!line.starts_with("test-mark ")) continue;
      std::istringstream fields(line.substr(10));
      Mark m;
      fields >> m.name >> m.at_us >> m.label;
      std::getline(fields >> std::ws, m.detail);
      marks.push_back(m);
    }
  }
  // The next mark named `name` after the first `from` marks.
  std::optional<Mark> wait(const std::string& name, std::size_t& from, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      read_new();
      for (; from < marks.size(); ++from)
        if (marks[from].name == name) return marks[from++];
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
};

struct XScreen : kv::bench::ScreenProbe {
  // Top-level windows (the window manager's frames' clients) whose name starts with `prefix`.
  std::vector<Window> windows_named(const std::string& prefix) const {
    std::vector<Window> found;
    std::vector<Window> todo{DefaultRootWindow(dpy)};
    while (!todo.empty()) {
      Window w = todo.back(), root = 0, parent = 0, *children = nullptr;
      todo.pop_back();
      unsigned n = 0;
      if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) continue;
      for (unsigned i = 0; i < n; ++i) {
        XTextProperty p{};
        if (XGetWMName(dpy, children[i], &p) && p.value) {
          if (std::string(reinterpret_cast<char*>(p.value)).starts_with(prefix)) found.push_back(children[i]);
          XFree(p.value);
        } else {
          todo.push_back(children[i]);
        }
      }
      if (children) XFree(children);
    }
    return found;
  }
  // Asks a window to close, as its title bar's button does.
  void close(Window w) const {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &e);
    XFlush(dpy);
  }
  // The window's inside, in root coordinates.
  bool geometry(Window w, int& x, int& y, int& wd, int& ht) const {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, w, &a)) return false;
    Window child = 0;
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    wd = a.width;
    ht = a.height;
    return true;
  }
};

constexpr const char* kEditorTitle = "Korvendal Editor";

struct Run {
  XScreen& s;
  MarkLog log;
  std::size_t seen = 0;
  int px, py;
  unsigned long bare;

  // The shortcut until a capture shows; false when none ever does.
  bool wait_ready() {
    for (int i = 0; i < 8; ++i) {
      s.key(XK_Control_L, XK_grave);
      if (s.wait_pixel(px, py, bare, false, 10000)) {
        s.key(0, XK_Escape);
        s.wait_pixel(px, py, bare, true, 5000);
        std::this_thread::sleep_for(1s);
        return true;
      }
    }
    return false;
  }

  // One whole-screen capture; the release's moment and then the editor's
  // `mark`, in milliseconds after it.
  std::optional<double> capture_until(const char* mark) {
    s.key(XK_Control_L, XK_grave);
    if (!s.wait_pixel(px, py, bare, false, 10000)) return std::nullopt;
    std::this_thread::sleep_for(300ms);
    s.move(0, 0);
    s.button(true);
    s.move(s.width() / 2, s.height() / 2);
    s.move(s.width() - 1, s.height() - 1);
    std::this_thread::sleep_for(50ms);
    const double released = now_us();
    s.button(false);
    double mapped = 0;
    for (const auto until = Clock::now() + 20s; Clock::now() < until && mapped == 0;) {
      if (!s.windows_named(kEditorTitle).empty())
        mapped = now_us();
      else
        std::this_thread::sleep_for(2ms);
    }
    const std::size_t before = seen;
    auto shown = log.wait(mark, seen, 20s);
    if (!shown) return std::nullopt;
    double drawn = 0;
    for (std::size_t i = before; i < seen; ++i)
      if (log.marks[i].name == "drawn") drawn = log.marks[i].at_us;
    std::printf("    run: window there %.0f ms, canvas sized %.0f ms, %s %.0f ms after the release\n",
                (mapped - released) / 1000.0, drawn ? (drawn - released) / 1000.0 : -1.0, mark,
                (shown->at_us - released) / 1000.0);
    return (shown->at_us - released) / 1000.0;
  }

  void close_editors() {
    for (int i = 0; i < 200; ++i) {
      auto open = s.windows_named(kEditorTitle);
      if (open.empty()) return;
      if (i % 50 == 0)
        for (Window w : open) s.close(w);
      std::this_thread::sleep_for(20ms);
    }
  }

  // Frame intervals of one drag across the middle of the editor window.
  std::vector<double> drag(Window w) {
    int x = 0, y = 0, wd = 0, ht = 0;
    if (!s.geometry(w, x, y, wd, ht)) return {};
    const int x0 = x + wd * 3 / 10, y0 = y + ht * 3 / 10, x1 = x + wd * 7 / 10, y1 = y + ht * 7 / 10;
    constexpr int kSteps = 120;  // 8 ms apart: a pointer faster than the frames
    s.move(x0, y0);
    std::this_thread::sleep_for(100ms);
    s.button(true);
    for (int i = 1; i <= kSteps; ++i) {
      s.move(x0 + (x1 - x0) * i / kSteps, y0 + (y1 - y0) * i / kSteps);
      std::this_thread::sleep_for(8ms);
    }
    s.button(false);
    auto frames = log.wait("drag-frames", seen, 20s);
    std::vector<double> gaps;
    if (!frames) return gaps;
    std::istringstream in(frames->detail);
    int moves = 0;
    in >> moves;
    std::string list;
    in >> list;
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');)
      if (!item.empty()) gaps.push_back(std::strtod(item.c_str(), nullptr));
    return gaps;
  }
};

void print_latency(const char* what, const std::vector<double>& ms, const std::string& load) {
  std::printf("%-52s median %6.0f ms  (", what, median(ms));
  for (std::size_t i = 0; i < ms.size(); ++i) std::printf("%s%.0f", i ? " " : "", ms[i]);
  std::printf(")  load %s\n", load.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: editor_bench KORVENDAL [runs]\n");
    return 2;
  }
  const std::string program = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  XScreen s;
  if (!s.dpy) return 1;
  // Windows come and go while the tree is walked.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const int px = s.width() / 2 + 37, py = s.height() / 3 + 11;  // a pixel the dim changes
  const unsigned long bare = s.pixel(px, py);
  const char* log_env = std::getenv("KV_BENCH_LOG");
  const std::string log_path =
      log_env && *log_env ? log_env
                          : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/editor_bench.log";
  std::printf("screen %d x %d, %d runs, load at start %s\n", s.width(), s.height(), runs, load_average().c_str());

  std::vector<double> stand_in, real, rect_gaps, blur_gaps;
  std::string load_a, load_b, load_c;
  int failures = 0;
  for (int real_page = 0; real_page < 2; ++real_page) {
    std::vector<std::string> env{"KORVENDAL_TEST_FRAME_PROBE=1"};
    if (!real_page) env.push_back("KORVENDAL_TEST_EDITOR_PAGE=1");
    pid_t kv = spawn_program(program, log_path, env);
    if (kv < 0) return 1;
    Run run{s, MarkLog{log_path, 0, {}}, 0, px, py, bare};
    if (!run.wait_ready()) {
      std::fprintf(stderr, "the program never showed a capture\n");
      kill(kv, SIGTERM);
      return 1;
    }
    auto& out = real_page ? real : stand_in;
    for (int i = 0; i < runs; ++i) {
      auto ms = run.capture_until("shown");
      if (ms)
        out.push_back(*ms);
      else
        ++failures;
      run.close_editors();
      std::this_thread::sleep_for(500ms);
    }
    (real_page ? load_b : load_a) = load_average();
    if (real_page) {
      // One editor kept open for the drags: rectangles, then pixelations.
      if (run.capture_until("shown")) {
        std::this_thread::sleep_for(1s);
        auto open = s.windows_named(kEditorTitle);
        if (!open.empty()) {
          for (auto [key, gaps] : {std::pair{XK_r, &rect_gaps}, std::pair{XK_b, &blur_gaps}}) {
            s.key(0, key);
            std::this_thread::sleep_for(300ms);
            for (int i = 0; i < runs; ++i) {
              auto g = run.drag(open.front());
              if (g.empty()) ++failures;
              gaps->insert(gaps->end(), g.begin(), g.end());
              std::this_thread::sleep_for(300ms);
            }
          }
        }
      }
      load_c = load_average();
    }
    kill(kv, SIGTERM);
    waitpid(kv, nullptr, 0);
    std::this_thread::sleep_for(1s);
  }

  print_latency("(a) release -> stand-in page holds the image", stand_in, load_a);
  print_latency("(b) release -> editor page's first frame of it", real, load_b);
  std::printf("(c) drag frame intervals over the image (load %s):\n", load_c.c_str());
  std::printf("    rectangle:  %zu frames, median %5.1f ms, p95 %5.1f ms\n", rect_gaps.size(), median(rect_gaps),
              percentile(rect_gaps, 0.95));
  std::printf("    pixelation: %zu frames, median %5.1f ms, p95 %5.1f ms\n", blur_gaps.size(), median(blur_gaps),
              percentile(blur_gaps, 0.95));
  if (failures) std::printf("%d runs gave no figure\n", failures);
  return stand_in.empty() || real.empty() ? 1 : 0;
}
