#include "app/command_dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "support/fake_app.h"

namespace kv::app {
namespace {

using kv::test::FakeApp;

struct Captured {
  std::mutex m;
  std::vector<shell::Reply> replies;
  shell::Responder responder() {
    return shell::Responder([this](shell::Reply r) {
      std::lock_guard lock(m);
      replies.push_back(std::move(r));
    });
  }
};

shell::Invocation call_of(std::string name, const nlohmann::json& args = nlohmann::json::object()) {
  shell::Invocation inv;
  inv.command = std::move(name);
  inv.window_label = "settings";
  std::string text = args.dump();
  inv.body.assign(text.begin(), text.end());
  return inv;
}

// A small table of its own: one command per argument kind.
void echo_text(CommandCall& c) {
  auto pattern = c.text_arg("pattern");
  if (!pattern) return c.reply.reject(pattern.error());
  auto format = c.text_arg("format");
  if (!format) return c.reply.reject(format.error());
  c.reply.resolve(*pattern + "." + *format);
}
void echo_u32(CommandCall& c) {
  auto w = c.u32_arg("width");
  if (!w) return c.reply.reject(w.error());
  c.reply.resolve(*w);
}
void echo_f64(CommandCall& c) {
  auto x = c.f64_arg("x");
  if (!x) return c.reply.reject(x.error());
  c.reply.resolve(*x);
}

std::mutex gate_mutex;
std::condition_variable gate_cv;
bool gate_open = false;
std::atomic<int> async_started{0};
void slow_async(CommandCall& c) {
  ++async_started;
  std::unique_lock lock(gate_mutex);
  gate_cv.wait(lock, [] { return gate_open; });
  c.reply.resolve(c.window_label());
}

constexpr CommandSpec kTable[] = {
    {"preview_file_name", Runs::Sync, echo_text},
    {"editor_pick_path", Runs::Sync, echo_u32},
    {"finish_capture", Runs::Async, echo_f64},
    {"update_check", Runs::Async, slow_async},
};

std::string run(FakeApp& app, shell::Invocation inv, bool* known = nullptr) {
  Captured cap;
  {
    auto r = cap.responder();
    bool k = dispatch_command(app, inv, r, kTable);
    if (known) *known = k;
  }
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(cap.m);
      if (!cap.replies.empty())
        return (cap.replies[0].kind == shell::Reply::Kind::Error ? "error: " : "") + cap.replies[0].text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "<no reply>";
}

TEST(CommandDispatch, MatchesNamesExactly) {
  FakeApp app;
  bool known = true;
  for (std::string name : {"Preview_file_name", "preview_file_name ", "preview_file", "", "preview_file_names"}) {
    Captured cap;
    auto inv = call_of(name);
    auto r = cap.responder();
    EXPECT_FALSE(dispatch_command(app, inv, r, kTable)) << name;
    EXPECT_EQ(inv.command, name);  // an unknown call is left as it came
  }
  EXPECT_EQ(run(app, call_of("preview_file_name", {{"pattern", "a"}, {"format", "png"}}), &known), "\"a.png\"");
  EXPECT_TRUE(known);
}

TEST(CommandDispatch, ArgumentFailureTexts) {
  FakeApp app;
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string reply;
  } cases[] = {
      {"preview_file_name",
       {{"pattern", "x"}},
       "error: invalid args `format` for command `preview_file_name`: command preview_file_name missing required key "
       "format"},
      {"preview_file_name",
       {{"pattern", "x"}, {"format", 3}},
       "error: invalid args `format` for command `preview_file_name`: invalid type: integer `3`, expected a string"},
      {"preview_file_name",
       {{"pattern", nullptr}, {"format", "png"}},
       "error: invalid args `pattern` for command `preview_file_name`: invalid type: null, expected a string"},
      {"editor_pick_path",
       {{"width", -1}},
       "error: invalid args `width` for command `editor_pick_path`: invalid value: integer `-1`, expected u32"},
      {"editor_pick_path",
       {{"width", 4294967296}},
       "error: invalid args `width` for command `editor_pick_path`: invalid value: integer `4294967296`, expected u32"},
      {"editor_pick_path",
       {{"width", 1.5}},
       "error: invalid args `width` for command `editor_pick_path`: invalid type: floating point `1.5`, expected u32"},
      {"editor_pick_path",
       {{"width", "8"}},
       "error: invalid args `width` for command `editor_pick_path`: invalid type: string \"8\", expected u32"},
      {"editor_pick_path", {{"width", 4294967295u}, {"extra", true}}, "4294967295"},
      {"finish_capture",
       {{"x", true}},
       "error: invalid args `x` for command `finish_capture`: invalid type: boolean `true`, expected f64"},
      {"finish_capture", {{"x", 2}}, "2.0"},
      {"finish_capture", nlohmann::json::array({1}),
       "error: invalid args `x` for command `finish_capture`: command finish_capture missing required key x"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(app, call_of(c.command, c.args)), c.reply) << c.command << " " << c.args;
}

TEST(CommandDispatch, AsyncCommandsReturnBeforeTheirTaskRuns) {
  FakeApp app;
  Captured cap;
  async_started = 0;
  for (int i = 0; i < 2; ++i) {
    auto inv = call_of("update_check");
    auto r = cap.responder();
    ASSERT_TRUE(dispatch_command(app, inv, r, kTable));
  }
  {
    std::lock_guard lock(cap.m);
    EXPECT_TRUE(cap.replies.empty());
  }
  for (int i = 0; i < 200 && async_started < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(async_started.load(), 2);  // a second call starts a second task beside the first
  {
    std::lock_guard lock(gate_mutex);
    gate_open = true;
  }
  gate_cv.notify_all();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(cap.m);
      if (cap.replies.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(cap.m);
  ASSERT_EQ(cap.replies.size(), 2u);
  EXPECT_EQ(cap.replies[0].text, "\"settings\"");
}

TEST(ShellCommands, VersionPlatformAndQuit) {
  FakeApp app;
  auto real = [&](std::string name) {
    Captured cap;
    auto inv = call_of(std::move(name));
    auto r = cap.responder();
    EXPECT_TRUE(dispatch_command(app, inv, r));
    return cap.replies.empty() ? std::string("<none>") : cap.replies[0].text;
  };
  EXPECT_EQ(real("app_version"), "\"0.3.1\"");
  EXPECT_EQ(real("platform_name"), "\"linux\"");
  EXPECT_EQ(real("quit_app"), "null");
  EXPECT_EQ(app.exits, std::vector<int>{0});
}

}  // namespace
}  // namespace kv::app
