// The real window shell under a display: pages served from the embedded
// table, page calls and replies, events, permissions, close requests and the
// hops between threads.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "../support/test_pages.h"
#include "app/command_dispatch.h"
#include "app/startup.h"
#include "config/app_context.h"
#include "product_pages.h"
#include "shell/gtk/gtk_shell.h"

namespace kv::shell::gtk {
namespace {

const config::PageTable& pages() {
  return test::test_page_table();
}

std::unique_ptr<GtkShell> make_shell() {
  auto ctx = config::build_app_context(pages(), {}, injected::scripts());
  EXPECT_TRUE(ctx);
  auto shell = GtkShell::create(std::move(*ctx));
  EXPECT_TRUE(shell) << (shell ? "" : shell.error());
  return shell ? std::move(*shell) : nullptr;
}

// Ends the loop with 99 if a test hangs.
void arm_watchdog(App& app, std::chrono::seconds after) {
  app.tasks().spawn_after(after, [&app] { app.exit(99); });
}

struct Reports {
  std::mutex mutex;
  std::map<std::string, std::pair<bool, std::string>> results;
  void add(const nlohmann::json& args) {
    std::lock_guard lock(mutex);
    results[args.value("name", "")] = {args.value("ok", false), args.value("detail", "")};
  }
  bool has(const std::string& name) {
    std::lock_guard lock(mutex);
    return results.contains(name);
  }
};

TEST(Shell, PageApiCallsEventsPermissionsAndCloseRequest) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  Reports reports;
  std::atomic<int> destroyed{0};
  bool survived_close = false;

  shell->set_invoke_handler([&](Invocation inv, Responder r) {
    App& app = *shell;
    auto args = inv.json_args().value_or(nlohmann::json::object());
    if (inv.command == "echo") return r.resolve({{"got", args}, {"window", inv.window_label}});
    if (inv.command == "raw_xor") {
      if (!inv.raw || inv.headers["x-width"] != "512" || inv.headers["x-height"] != "512" ||
          inv.body.size() != 512u * 512 * 4)
        return r.reject("bad raw request");
      for (auto& b : inv.body) b ^= 0x5a;
      return r.resolve_bytes(std::move(inv.body));
    }
    if (inv.command == "async_echo") {
      // Answered from a worker: the reply must hop back by itself.
      int n = args.value("n", 0);
      app.tasks().spawn([n, r = std::move(r)]() mutable { r.resolve(n + 1); });
      return;
    }
    if (inv.command == "fails") return r.reject("it went wrong");
    if (inv.command == "emit_ping") {
      app.emit("ping", {{"n", 7}});
      return r.resolve(nullptr);
    }
    if (inv.command == "report") {
      reports.add(args);
      r.resolve(nullptr);
      if (args.value("name", "") == "ready") {
        app.get_window("test-1")->close();  // the page cancels this one
      } else if (args.value("name", "") == "close-cancelled") {
        app.tasks().spawn_after(std::chrono::milliseconds(300), [&app, &survived_close] {
          auto w = app.get_window("test-1");
          survived_close = w && w->is_visible();
          if (w) w->destroy();
        });
      }
      return;
    }
    r.reject(command_not_found(inv.command));
  });
  shell->set_window_event_handler([&](App&, const WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::Destroyed && e.label == "test-1") ++destroyed;
  });
  std::optional<int> exit_request_code = -1;
  shell->set_run_event_handler([&](App&, RunEvent& e) {
    if (e.kind == RunEvent::Kind::ExitRequested) exit_request_code = e.exit_code;
  });

  int code = shell->run([&](App& app) -> Status {
    arm_watchdog(app, std::chrono::seconds(60));
    WindowOptions o;
    o.label = "test-1";
    o.page = "ipc.html";
    o.title = "page API";
    o.inner_size = {400, 300};
    return status_of(app.build_window(o));
  });

  EXPECT_EQ(code, 0) << "99 means the page never finished";
  for (const char* name : {"json", "raw", "async", "error", "unknown", "refused", "event", "deep-emit", "services",
                           "ready", "close-cancelled"}) {
    ASSERT_TRUE(reports.has(name)) << name;
    EXPECT_TRUE(reports.results[name].first) << name << ": " << reports.results[name].second;
  }
  EXPECT_TRUE(survived_close);
  EXPECT_EQ(destroyed.load(), 1);
  // The last window went away: an exit request without a code, granted.
  EXPECT_EQ(exit_request_code, std::nullopt);
}

TEST(Shell, InlineScriptsDoNotRunUnderThePolicy) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  std::set<std::string> calls;
  shell->set_invoke_handler([&](Invocation inv, Responder r) {
    calls.insert(inv.command);
    r.resolve(nullptr);
    if (inv.command == "external_ran")
      shell->tasks().spawn_after(std::chrono::milliseconds(500), [&] { shell->exit(0); });
  });
  int code = shell->run([&](App& app) -> Status {
    arm_watchdog(app, std::chrono::seconds(30));
    WindowOptions o;
    o.label = "inline";
    o.page = "inline.html";
    return status_of(app.build_window(o));
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(calls.contains("external_ran"));
  EXPECT_FALSE(calls.contains("inline_ran"));
}

TEST(Shell, WindowOperationsFromAnyThread) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  std::map<std::string, bool> seen;
  std::string duplicate_error;
  // The worker ends the loop itself once it has looked at everything.
  shell->set_run_event_handler([](App&, RunEvent& e) {
    if (!e.exit_code) e.prevent_exit();
  });
  int code = shell->run([&](App& app) -> Status {
    arm_watchdog(app, std::chrono::seconds(30));
    app.tasks().spawn([&app, &seen, &duplicate_error] {
      // Built from a worker: the shell builds on the main thread and waits.
      WindowOptions o;
      o.label = "worker";
      o.page = "editor.html";
      o.inner_size = {320, 200};
      auto w = app.build_window(o);
      seen["built"] = w.has_value();
      if (!w) return app.exit(1);
      auto dup = app.build_window(o);
      if (!dup) duplicate_error = dup.error();
      seen["posted-on-worker"] = !app.on_main_thread();
      for (int i = 0; i < 100 && !(*w)->is_visible(); ++i) app.tasks().sleep_for(std::chrono::milliseconds(20));
      seen["visible"] = (*w)->is_visible();
      (*w)->hide();
      seen["hidden"] = !(*w)->is_visible();
      std::atomic<bool> ran_on_main{false};
      app.post([&] { ran_on_main = app.on_main_thread(); });
      for (int i = 0; i < 100 && !ran_on_main; ++i) app.tasks().sleep_for(std::chrono::milliseconds(10));
      seen["post-main"] = ran_on_main;
      seen["labels"] = app.window_labels() == std::vector<std::string>{"worker"};
      (*w)->destroy();
      for (int i = 0; i < 100 && app.get_window("worker"); ++i) app.tasks().sleep_for(std::chrono::milliseconds(10));
      seen["gone"] = !app.get_window("worker");
      seen["query-gone"] = !(*w)->is_visible();  // a handle of a gone window answers false
      app.exit(0);
    });
    return {};
  });
  EXPECT_EQ(code, 0);
  for (const char* k : {"built", "posted-on-worker", "visible", "hidden", "post-main", "labels", "gone", "query-gone"})
    EXPECT_TRUE(seen[k]) << k;
  EXPECT_EQ(duplicate_error, "a window labelled worker already exists");
}

// post runs at once on the main thread; post_later always queues, in order,
// and a task that throws is reported without ending the loop. sync_display
// from a worker waits for the main thread's work before it.
TEST(Shell, PostLaterQueuesInOrderAndSyncDisplayFromAWorkerWaits) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  std::vector<std::string> order;
  bool busy_done_before_sync = false;
  testing::internal::CaptureStderr();
  int code = shell->run([&](App& app) -> Status {
    arm_watchdog(app, std::chrono::seconds(60));
    app.post_later(std::chrono::milliseconds(50), [&] { order.push_back("delayed"); });
    app.post_later([&] { order.push_back("first"); });
    app.post_later([] { throw std::runtime_error("a task went wrong"); });
    app.post([&] { order.push_back("inline"); });
    app.post_later([&] { order.push_back("second"); });
    order.push_back("setup done");
    app.tasks().spawn([&app, &order, &busy_done_before_sync] {
      auto busy_done = std::make_shared<std::atomic<bool>>(false);
      app.post([busy_done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the main thread busy
        *busy_done = true;
      });
      app.sync_display();
      busy_done_before_sync = *busy_done;
      app.post_later(std::chrono::milliseconds(100), [&app, &order] {
        order.push_back("end");
        app.exit(0);
      });
    });
    return {};
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"inline", "setup done", "first", "second", "delayed", "end"}));
  EXPECT_NE(err.find("main-thread task failed: a task went wrong"), std::string::npos) << err;
  EXPECT_TRUE(busy_done_before_sync);
}

// invoke on the real loop: inline on the main thread; from a worker, the
// answer, or the fallback within the limit while the loop is busy, after
// which the closure never runs.
TEST(Shell, InvokeAnswersOnTheMainThreadOrGivesTheFallbackWhileTheLoopIsBusy) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  std::map<std::string, int> got;
  std::atomic<bool> late_ran = false;
  std::chrono::milliseconds took{};
  int code = shell->run([&](App& app) -> Status {
    arm_watchdog(app, std::chrono::seconds(60));
    got["main"] = app.invoke([&app] { return app.on_main_thread() ? 1 : 2; }, 0, std::chrono::milliseconds(1));
    app.tasks().spawn([&] {
      got["worker"] = app.invoke([&app] { return app.on_main_thread() ? 1 : 2; }, 0, std::chrono::seconds(20));
      app.post([] { std::this_thread::sleep_for(std::chrono::seconds(3)); });  // the main thread busy
      const auto began = std::chrono::steady_clock::now();
      got["busy"] = app.invoke(
          [&late_ran] {
            late_ran = true;
            return 1;
          },
          0, std::chrono::milliseconds(300));
      took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      // Past everything posted before it, the abandoned closure included.
      got["after"] = app.invoke([] { return 1; }, 0, std::chrono::seconds(20));
      app.exit(0);
    });
    return {};
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(got, (std::map<std::string, int>{{"after", 1}, {"busy", 0}, {"main", 1}, {"worker", 1}}));
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_FALSE(late_ran);
}

// A caller that gave up on a build (the main thread busy past the bound) gets
// no window behind its back later: the label stays free.
TEST(Shell, ABuildItsCallerGaveUpOnNeverHappens) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  std::string timed_out;
  std::vector<std::string> labels_after;
  bool built_again = false;
  int code = shell->run([&](App& app) -> Status {
    arm_watchdog(app, std::chrono::seconds(120));
    app.tasks().spawn([&] {
      app.post([] { std::this_thread::sleep_for(std::chrono::seconds(21)); });  // beyond the build bound
      WindowOptions o;
      o.label = "late";
      o.page = "editor.html";
      auto late = app.build_window(o);
      timed_out = late ? "built" : late.error();
      // Past everything posted before it, the abandoned build included.
      auto round_trip = std::make_shared<std::promise<void>>();
      app.post([round_trip] { round_trip->set_value(); });
      round_trip->get_future().wait();
      labels_after = app.window_labels();
      built_again = app.build_window(o).has_value();
      app.exit(0);
    });
    return {};
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(timed_out, "building the window timed out");
  EXPECT_TRUE(labels_after.empty());
  EXPECT_TRUE(built_again);
}

WebKitWebView* view_inside(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = view_inside(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// How many unblocked handlers `instance` has on `signal`, whoever connected
// them: each found is blocked so the next search finds another.
guint handlers_on(gpointer instance, const char* signal) {
  const guint id = g_signal_lookup(signal, G_OBJECT_TYPE(instance));
  const auto mask = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
  std::vector<gulong> found;
  while (gulong h = g_signal_handler_find(instance, mask, id, 0, nullptr, nullptr, nullptr)) {
    g_signal_handler_block(instance, h);
    found.push_back(h);
  }
  for (gulong h : found) g_signal_handler_unblock(instance, h);
  return static_cast<guint>(found.size());
}

// An overlay's handlers that point at its window data are gone once that data
// is: the widgets may live on while GTK finishes destroying them, and a draw,
// press or key reaching them then must not find the freed data.
TEST(Shell, AnOverlaysOwnHandlersGoBeforeItsData) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  struct Watched {
    const char* what;
    gpointer widget;
    const char* signal;
    guint before = 0, at_destroy = 0;
  };
  std::vector<Watched> watched;
  bool data_gone_at_destroy = false;
  int code = shell->run([&](App& app) -> Status {
    arm_watchdog(app, std::chrono::seconds(60));
    WindowOptions o;
    o.label = "overlay-1";
    o.kind = WindowKind::Overlay;
    o.title = "handlers test overlay";
    o.page = "index.html";
    o.inner_size = {200, 100};
    o.visible = false;
    auto built = app.build_window(o);
    if (!built) return fail(built.error());
    GtkWidget* win = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), o.title.c_str()) == 0) win = GTK_WIDGET(l->data);
    g_list_free(all);
    if (!win) return fail("no overlay window");
    GtkWidget* view = nullptr;
    GtkWidget* backdrop = nullptr;
    GList* layers = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(win))));
    for (GList* l = layers; l; l = l->next) {
      if (WEBKIT_IS_WEB_VIEW(l->data)) view = GTK_WIDGET(l->data);
      if (GTK_IS_DRAWING_AREA(l->data)) backdrop = GTK_WIDGET(l->data);
    }
    g_list_free(layers);
    if (!view || !backdrop) return fail("no page view or backdrop in the overlay");
    watched = {{"window", win, "draw"},
               {"backdrop", backdrop, "draw"},
               {"page", view, "button-press-event"},
               {"page", view, "button-release-event"},
               {"page", view, "key-press-event"}};
    for (auto& w : watched) w.before = handlers_on(w.widget, w.signal);
    // Runs after the shell's own destroy handler has let the data go, while
    // the widgets are all still there.
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                       for (auto& w : *static_cast<std::vector<Watched>*>(p))
                         w.at_destroy = handlers_on(w.widget, w.signal);
                     }),
                     &watched);
    (*built)->destroy();
    data_gone_at_destroy = !app.get_window("overlay-1");
    app.exit(0);
    return {};
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(data_gone_at_destroy);
  ASSERT_EQ(watched.size(), 5u);
  for (const auto& w : watched) {
    SCOPED_TRACE(std::string(w.what) + " " + w.signal);
    EXPECT_GE(w.before, 1u);  // the shell's handler was there to see
    EXPECT_EQ(w.at_destroy, w.before - 1);
  }
}

// A window's page is painted on the CPU unless it asks for hardware
// acceleration, which keeps WebKit's own policy.
TEST(Shell, AWindowGoesWithoutHardwareAccelerationUnlessItAsks) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  std::map<std::string, WebKitHardwareAccelerationPolicy> policies;
  int code = shell->run([&](App& app) -> Status {
    arm_watchdog(app, std::chrono::seconds(30));
    for (std::string kind : {"accelerated", "cpu", "default"}) {
      WindowOptions o;
      o.label = o.title = kind;
      o.page = "editor.html";
      if (kind != "default") o.hardware_acceleration = kind == "accelerated";
      if (auto w = app.build_window(o); !w) return fail(w.error());
    }
    app.post_later([&app, &policies] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* l = windows; l; l = l->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
        if (WebKitWebView* view = view_inside(GTK_WIDGET(l->data)); view && title)
          policies[title] = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
      }
      g_list_free(windows);
      app.exit(0);
    });
    return {};
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(policies.contains("cpu") && policies.contains("accelerated") && policies.contains("default"));
  EXPECT_EQ(policies["cpu"], WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_EQ(policies["default"], WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_NE(policies["accelerated"], WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

TEST(Shell, ExitWithoutCodeCanBeRefusedExitWithCodeEnds) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  std::vector<std::optional<int>> requests;
  shell->set_run_event_handler([&](App&, RunEvent& e) {
    if (e.kind != RunEvent::Kind::ExitRequested) return;
    requests.push_back(e.exit_code);
    if (!e.exit_code) e.prevent_exit();
  });
  int code = shell->run([&](App& app) -> Status {
    arm_watchdog(app, std::chrono::seconds(30));
    WindowOptions o;
    o.label = "only";
    o.page = "editor.html";
    if (auto w = app.build_window(o); !w) return fail(w.error());
    app.tasks().spawn_after(std::chrono::milliseconds(200), [&app] {
      app.get_window("only")->destroy();  // the last window: an exit request without a code, refused
      app.tasks().sleep_for(std::chrono::milliseconds(300));
      app.exit(3);
    });
    return {};
  });
  EXPECT_EQ(code, 3);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], std::nullopt);
  EXPECT_EQ(requests[1], 3);
}

TEST(Shell, QuitAppFromAPageEndsTheProgramWithZero) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  GtkShell& sh = *shell;
  sh.set_invoke_handler([&sh](Invocation inv, Responder r) {
    if (!app::dispatch_command(sh, inv, r)) r.reject(command_not_found(inv.command));
  });
  sh.set_run_event_handler(app::on_run_event);
  int code = sh.run([](App& app) -> Status {
    app.tasks().spawn_after(std::chrono::seconds(30), [&app] { app.exit(99); });
    WindowOptions o;
    o.label = "settings";
    o.page = "quit.html";
    return status_of(app.build_window(o));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kv::shell::gtk
