// Page calls over the web-process extension in real WebKit: a 4K frame each
// way with its bytes checked, small raw calls, one answer per call, pages of
// other origins refused; and the custom-scheme road when the extension is
// missing or broken.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "../support/test_pages.h"
#include "config/app_context.h"
#include "product_pages.h"
#include "shell/gtk/gtk_shell.h"

// Every script context this process makes, counted on its way to the engine.
std::atomic<int> script_contexts_made{0};

extern "C" JSGlobalContextRef JSGlobalContextCreateInGroup(JSContextGroupRef group, JSClassRef global_class) {
  using Create = JSGlobalContextRef (*)(JSContextGroupRef, JSClassRef);
  static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "JSGlobalContextCreateInGroup"));
  ++script_contexts_made;
  return create(group, global_class);
}

namespace kv::shell::gtk {
namespace {

constexpr std::uint32_t kWidth = 3840, kHeight = 2160;
constexpr std::size_t kFrame = std::size_t{kWidth} * kHeight * 4;  // 33,177,600 bytes

std::string fnv(const std::vector<unsigned char>& bytes) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char b : bytes) h = (h ^ b) * 16777619u;
  char text[16];
  std::snprintf(text, sizeof text, "%x", h);
  return text;
}

std::vector<unsigned char> pattern(std::size_t n, unsigned seed) {
  std::vector<unsigned char> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + seed + (i >> 12));
  return b;
}

std::unique_ptr<GtkShell> make_shell(std::optional<std::string> extensions) {
  auto ctx = config::build_app_context(test::test_page_table(), {}, injected::scripts());
  EXPECT_TRUE(ctx);
  auto shell = GtkShell::create(std::move(*ctx), std::move(extensions));
  EXPECT_TRUE(shell) << (shell ? "" : shell.error());
  return shell ? std::move(*shell) : nullptr;
}

WebKitWebView* view_titled(const char* title) {
  WebKitWebView* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0)
      if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data)); child && WEBKIT_IS_WEB_VIEW(child))
        found = WEBKIT_WEB_VIEW(child);
  g_list_free(all);
  return found;
}

struct Reports {
  std::mutex mutex;
  std::map<std::string, std::pair<bool, std::string>> results;
  std::map<std::string, int> calls;
};

// The fixture page's commands; "road" ends the page's run and calls `done`.
InvokeHandler bridge_commands(App& app, Reports& reports, std::function<void()> done) {
  return [&app, &reports, done](Invocation inv, Responder r) {
    {
      std::lock_guard lock(reports.mutex);
      ++reports.calls[inv.command];
    }
    auto args = inv.json_args().value_or(nlohmann::json::object());
    if (inv.command == "frame_config") return r.resolve({{"size", kFrame}, {"width", kWidth}, {"height", kHeight}});
    if (inv.command == "hash_body") {
      if (!inv.raw) return r.reject("not raw");
      return r.resolve({{"hash", fnv(inv.body)},
                        {"size", inv.body.size()},
                        {"width", inv.headers["x-width"]},
                        {"height", inv.headers["x-height"]}});
    }
    if (inv.command == "frame_reply") {
      // Answered from a worker, as the editor's image commands are, from
      // bytes kept elsewhere, as the editor's image is.
      app.tasks().spawn([r = std::move(r)]() mutable {
        auto frame = std::make_shared<const std::vector<unsigned char>>(pattern(kFrame, 11));
        r.resolve_kept_bytes(frame, *frame);
      });
      return;
    }
    if (inv.command == "frame_reply_hash") return r.resolve(fnv(pattern(kFrame, 11)));
    if (inv.command == "reverse") {
      if (!inv.raw || inv.headers["x-case"].empty()) return r.reject("headers lost");
      std::reverse(inv.body.begin(), inv.body.end());
      return r.resolve_bytes(std::move(inv.body));
    }
    if (inv.command == "echo") return r.resolve(args);
    if (inv.command == "late_echo") {
      // Later calls are answered sooner: the order of answers is not the order of calls.
      int index = std::atoi(inv.headers["x-index"].c_str());
      app.tasks().spawn_after(std::chrono::milliseconds(200 - 4 * index),
                              [r = std::move(r), body = std::move(inv.body)]() mutable {
                                r.resolve_bytes(body);
                                r.resolve_bytes({99});  // a second answer goes nowhere
                              });
      return;
    }
    if (inv.command == "fails") return r.reject("it went wrong");
    if (inv.command == "dropped") return;  // the responder goes without an answer
    if (inv.command == "report") {
      {
        std::lock_guard lock(reports.mutex);
        reports.results[args.value("name", "")] = {args.value("ok", false), args.value("detail", "")};
      }
      r.resolve(nullptr);
      if (args.value("name", "") == "road") done();
      return;
    }
    r.reject(command_not_found(inv.command));
  };
}

void expect_page_passed(Reports& reports) {
  for (const char* name : {"large-body", "large-reply", "small", "once", "road"}) {
    ASSERT_TRUE(reports.results.contains(name)) << name;
    EXPECT_TRUE(reports.results[name].first) << name << ": " << reports.results[name].second;
  }
  EXPECT_EQ(reports.calls["late_echo"], 40);
}

using ForeignSeen = std::pair<App*, std::string*>;

std::shared_ptr<Window> build_bridge_window(App& app) {
  WindowOptions o;
  o.label = "bridge";
  o.page = "bridge.html";
  o.title = "bridge";
  o.inner_size = {300, 200};
  auto w = app.build_window(o);
  EXPECT_TRUE(w) << w.error();
  return w ? *w : nullptr;
}

TEST(PageBridge, FramesEachWaySmallCallsOneAnswerForeignPagesRefused) {
  auto shell = make_shell(std::string(KV_BINARY_DIR) + "/web-extensions");
  ASSERT_TRUE(shell);
  Reports reports;
  std::string foreign;
  App& app = *shell;
  ForeignSeen foreign_seen{&app, &foreign};
  shell->set_invoke_handler(bridge_commands(app, reports, [&] {
    // The page is done: the same view now shows a page of another origin, as
    // if one had slipped past the navigation rules.
    // Loaded from the main loop afresh, not inside the page's own call.
    app.tasks().spawn([&] {
      app.post([&] {
        WebKitWebView* view = view_titled("bridge");
        if (!view) return app.exit(3);
        g_signal_handlers_block_matched(view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                        g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr, nullptr,
                                        nullptr);
        g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer p) {
                           auto* seen = static_cast<ForeignSeen*>(p);
                           std::string_view title = webkit_web_view_get_title(v) ? webkit_web_view_get_title(v) : "";
                           if (!title.starts_with("foreign ")) return;
                           *seen->second = title;
                           seen->first->exit(0);
                         }),
                         &foreign_seen);
        webkit_web_view_load_html(view,
                                  "<!DOCTYPE html><html><head><script>"
                                  "const kind = typeof window.__kvPageCall;"
                                  "try {"
                                  "  window.korvendal.invoke('echo', {}, {}).then("
                                  "    () => { document.title = 'foreign ' + kind + ' answered'; },"
                                  "    (e) => { document.title = 'foreign ' + kind + ' refused'; });"
                                  "} catch (e) { document.title = 'foreign ' + kind + ' threw ' + e; }"
                                  "</script></head><body></body></html>",
                                  "http://foreign.invalid/");
      });
    });
  }));
  int code = shell->run([&](App& a) -> Status {
    a.tasks().spawn_after(std::chrono::seconds(120), [&a] { a.exit(99); });
    build_bridge_window(a);
    return {};
  });
  EXPECT_EQ(code, 0) << "99: the page never finished";
  expect_page_passed(reports);
  EXPECT_EQ(reports.results["road"].second, R"({"scheme":0,"bridge":"function"})");
  EXPECT_EQ(foreign, "foreign undefined refused");
  EXPECT_EQ(reports.calls["echo"], 1);  // the own page's only
}

// A folder without the extension, and one whose extension cannot be loaded.
class PageBridgeFallback : public ::testing::TestWithParam<const char*> {};

TEST_P(PageBridgeFallback, PagesCallThroughTheScheme) {
  auto folder = std::filesystem::temp_directory_path() /
                ("kv-no-bridge-" + std::to_string(getpid()) + "-" + std::string(GetParam()));
  std::filesystem::create_directories(folder);
  if (std::string_view(GetParam()) == "broken")
    std::ofstream(folder / "libkorvendal-page-bridge.so") << "not a shared library";
  auto shell = make_shell(folder.string());
  ASSERT_TRUE(shell);
  Reports reports;
  App& app = *shell;
  shell->set_invoke_handler(bridge_commands(app, reports, [&app] { app.exit(0); }));
  int code = shell->run([&](App& a) -> Status {
    a.tasks().spawn_after(std::chrono::seconds(120), [&a] { a.exit(99); });
    build_bridge_window(a);
    return {};
  });
  std::filesystem::remove_all(folder);
  EXPECT_EQ(code, 0) << "99: the page never finished";
  expect_page_passed(reports);
  auto road = nlohmann::json::parse(reports.results["road"].second);
  EXPECT_GT(road["scheme"].get<int>(), 40);
  EXPECT_EQ(road["bridge"], "undefined");
}

INSTANTIATE_TEST_SUITE_P(MissingOrBroken, PageBridgeFallback, ::testing::Values("missing", "broken"));

// A script asked for a yes or no, in a page with the extension and in one
// without it: only a true is a yes, and a script that fails leaves the next
// one unharmed. With the extension, this process reads no script value, so
// it never makes a script context of its own.
class ScriptAnswers : public ::testing::TestWithParam<bool> {};

TEST_P(ScriptAnswers, OnlyTrueIsAYes) {
  const bool bridged = GetParam();
  auto folder = std::filesystem::temp_directory_path() / ("kv-answers-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  auto shell = make_shell(bridged ? std::string(KV_BINARY_DIR) + "/web-extensions" : folder.string());
  ASSERT_TRUE(shell);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"window.__kvMark === 42", true},  // run without an answer, just before
      {"true", true},
      {"1 + 1 === 2", true},
      {"false", false},
      {"'true'", false},
      {"1", false},
      {"window.__kvNoSuch && window.__kvNoSuch()", false},
      {"(() => { throw new Error('no'); })()", false},
      {"true)(", false},
      {"document.readyState === 'complete' || document.readyState === 'interactive'", true},
  };
  script_contexts_made = 0;
  std::vector<bool> answers;
  std::shared_ptr<Window> window;
  App& app = *shell;
  // Asked one after another, each once the answer before it came.
  std::function<void()> ask = [&] {
    if (answers.size() == cases.size()) return app.exit(0);
    window->eval_then(cases[answers.size()].first, [&](bool yes) {
      answers.push_back(yes);
      ask();
    });
  };
  Reports reports;
  shell->set_invoke_handler(bridge_commands(app, reports, [&] {
    app.post([&] {
      window->eval("window.__kvMark = 42;");
      ask();
    });
  }));
  int code = shell->run([&](App& a) -> Status {
    a.tasks().spawn_after(std::chrono::seconds(120), [&a] { a.exit(99); });
    window = build_bridge_window(a);
    return window ? Status{} : fail("no window");
  });
  std::filesystem::remove_all(folder);
  if (bridged)
    EXPECT_EQ(script_contexts_made, 0);
  else
    EXPECT_GT(script_contexts_made, 0) << "the count sees the contexts this process makes";
  EXPECT_EQ(code, 0) << "99: the answers never all came";
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].second) << cases[i].first;
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTheExtension, ScriptAnswers, ::testing::Bool());

}  // namespace
}  // namespace kv::shell::gtk
