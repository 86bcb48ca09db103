// Page API throughput for one 3840 x 2160 RGBA frame (33,177,600 bytes):
// page -> native as a raw body, native -> page as a raw reply, beside a native
// memcpy of the same buffer, all in one run.
//
//   ipc_bench [runs]      (needs a display: scripts/with-display build/dev/bench/ipc_bench)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config/app_context.h"
#include "shell/gtk/gtk_shell.h"

namespace kv::bench {
const config::PageTableData& bench_pages();
}
namespace kv::shell::injected {
std::span<const std::string_view> scripts();
}

namespace {

constexpr std::size_t kFrame = 3840u * 2160u * 4u;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void print_row(const char* what, double ms) {
  std::printf("%-28s median %8.2f ms  %9.1f MB/s\n", what, ms, ms > 0 ? kFrame / 1e6 / (ms / 1e3) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  static const kv::config::PageTable pages(kv::bench::bench_pages());
  auto ctx = kv::config::build_app_context(pages, {}, kv::shell::injected::scripts());
  if (!ctx) return 1;
  auto made = kv::shell::gtk::GtkShell::create(std::move(*ctx));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  auto& shell = **made;

  // Native memcpy into touched memory, the floor for any copy of the frame.
  std::vector<unsigned char> src(kFrame, 1), dst(kFrame, 0);
  std::vector<double> copies;
  for (int i = 0; i < runs; ++i) {
    src[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    auto t0 = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), kFrame);
    copies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }

  std::vector<double> up, down;
  bool ok = false;
  shell.set_invoke_handler([&](kv::shell::Invocation inv, kv::shell::Responder r) {
    if (inv.command == "bench_config") return r.resolve({{"runs", runs}, {"size", kFrame}});
    if (inv.command == "sink") {
      if (inv.body.size() != kFrame) return r.reject("wrong body size");
      return r.resolve(nullptr);
    }
    if (inv.command == "source") return r.resolve_bytes(src);
    if (inv.command == "results") {
      auto args = *inv.json_args();
      up = args["up"].get<std::vector<double>>();
      down = args["down"].get<std::vector<double>>();
      ok = args["ok"].get<bool>();
      r.resolve(nullptr);
      shell.exit(0);
      return;
    }
    r.reject(kv::shell::command_not_found(inv.command));
  });
  int code = shell.run([&](kv::shell::App& app) -> kv::Status {
    app.tasks().spawn_after(std::chrono::minutes(5), [&app] { app.exit(2); });
    kv::shell::WindowOptions o;
    o.label = "bench";
    o.page = "ipc.html";
    o.visible = false;
    return kv::status_of(app.build_window(o));
  });
  if (code != 0 || !ok) {
    std::fprintf(stderr, "benchmark did not finish (code %d)\n", code);
    return 1;
  }
  std::printf("3840 x 2160 RGBA frame, %zu bytes, %d runs\n", kFrame, runs);
  print_row("native memcpy", median(copies));
  print_row("page -> native (raw body)", median(up));
  print_row("native -> page (raw reply)", median(down));
  std::printf("ratio page->native / memcpy: %.0fx; native->page / memcpy: %.0fx\n", median(up) / median(copies),
              median(down) / median(copies));
  return 0;
}
