// Page API throughput for one 3840 x 2160 RGBA frame (33,177,600 bytes):
// page -> native as a raw body, native -> page as a raw reply, through the
// page bridge (web-process extension, shared memory) and through the custom
// scheme, beside a native memcpy of the same buffer, all in one run. The first
// call of each road is shown apart: the bridge's shared memory is new then.
//
//   ipc_bench [runs]      (needs a display: scripts/with-display build/dev/bench/ipc_bench)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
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

// The median of the calls after the first, and the first.
struct Road {
  double first = 0, later = 0;
};
Road road_of(const std::vector<double>& v) {
  if (v.empty()) return {};
  return {v.front(), v.size() > 1 ? median({v.begin() + 1, v.end()}) : v.front()};
}

void print_row(const char* what, double ms, double first = -1) {
  std::printf("%-36s median %8.2f ms  %9.1f MB/s", what, ms, ms > 0 ? kFrame / 1e6 / (ms / 1e3) : 0.0);
  if (first >= 0) std::printf("   first call %8.2f ms", first);
  std::printf("\n");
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
  auto frame = std::make_shared<std::vector<unsigned char>>(kFrame, 1);
  std::vector<unsigned char>&src = *frame, dst(kFrame, 0);
  std::vector<double> copies;
  for (int i = 0; i < runs; ++i) {
    src[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    auto t0 = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), kFrame);
    copies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }

  std::vector<double> bridge_up, bridge_down, scheme_up, scheme_down;
  bool ok = false, bridge = false;
  shell.set_invoke_handler([&](kv::shell::Invocation inv, kv::shell::Responder r) {
    if (inv.command == "bench_config") return r.resolve({{"runs", runs}, {"size", kFrame}});
    if (inv.command == "sink") {
      if (inv.body.size() != kFrame) return r.reject("wrong body size");
      return r.resolve(nullptr);
    }
    // Sent from where it lies, as an editor's image is.
    if (inv.command == "source") return r.resolve_kept_bytes(frame, src);
    if (inv.command == "results") {
      auto args = *inv.json_args();
      bridge_up = args["bridgeUp"].get<std::vector<double>>();
      bridge_down = args["bridgeDown"].get<std::vector<double>>();
      scheme_up = args["schemeUp"].get<std::vector<double>>();
      scheme_down = args["schemeDown"].get<std::vector<double>>();
      bridge = args["bridge"].get<bool>();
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
  const double copy = median(copies);
  print_row("native memcpy", copy);
  const Road bu = road_of(bridge_up), bd = road_of(bridge_down), su = road_of(scheme_up), sd = road_of(scheme_down);
  if (bridge) {
    print_row("page bridge: page -> native (raw body)", bu.later, bu.first);
    print_row("page bridge: native -> page (raw reply)", bd.later, bd.first);
  } else {
    std::printf("page bridge: not loaded (no extension beside the program)\n");
  }
  print_row("scheme: page -> native (raw body)", su.later, su.first);
  print_row("scheme: native -> page (raw reply)", sd.later, sd.first);
  std::printf("ratios to memcpy: scheme up %.0fx, down %.0fx", su.later / copy, sd.later / copy);
  if (bridge)
    std::printf("; bridge up %.0fx, down %.0fx; scheme / bridge: up %.1fx, down %.1fx", bu.later / copy,
                bd.later / copy, su.later / bu.later, sd.later / bd.later);
  std::printf("\n");
  return 0;
}
