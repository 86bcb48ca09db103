/*
 * Drives dispatch_command with fake calls, first against a small table whose handlers echo one
 * argument kind each, then against the program's own command table. A call is built as an
 * Invocation, dispatched with a Responder, and its reply lands in a Captured, whose mutex is
 * needed because async commands answer from another thread. run and run_from poll that Captured
 * until a reply or a timeout and flatten the reply to one string. The slow async handler shares a
 * gate and a counter at namespace scope with the test that opens it.
 */
#include "app/command_dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>

#include "support/fake_app.h"
#include "unit/platform/temp_folder.h"

namespace kv::app {
namespace {

using kv::test::FakeApp;

// The responder keeps a pointer to this object, so a Captured has to outlive every reply that may
// still come through it.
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

// The body is the JSON text of args as bytes, so a call without args carries "{}" and not an empty
// body. The label is "settings" until a test puts another one in.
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
  // Pattern is read first, so if both arguments are bad the reply names pattern. With "a" and
  // "png" the reply is the JSON string "a.png", quotes included.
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

// gate_open is read and written under gate_mutex. async_started is atomic because the test polls
// it without taking that lock.
std::mutex gate_mutex;
std::condition_variable gate_cv;
bool gate_open = false;
std::atomic<int> async_started{0};
// Counts itself before it blocks, so a test can see that the task runs while no reply exists yet.
// The predicate covers a task that reaches the wait after the gate was opened: it goes straight on
// instead of waiting for a notify that has passed.
void slow_async(CommandCall& c) {
  ++async_started;
  std::unique_lock lock(gate_mutex);
  gate_cv.wait(lock, [] { return gate_open; });
  c.reply.resolve(c.window_label());
}

// The names also occur in the program's table, but the bodies here are the echo handlers above.
// kAnyPage keeps the window label from deciding anything in the tests that use this table.
constexpr CommandSpec kTable[] = {
    {"preview_file_name", Runs::Sync, echo_text, kAnyPage},
    {"editor_pick_path", Runs::Sync, echo_u32, kAnyPage},
    {"finish_capture", Runs::Async, echo_f64, kAnyPage},
    {"update_check", Runs::Async, slow_async, kAnyPage},
};

// Waits up to 200 rounds of 5 ms, about a second, for the first reply. A resolved value comes back
// as its JSON text, an error with "error: " in front. If known is given, it receives whether the
// dispatch took the call.
std::string run(FakeApp& app, shell::Invocation inv, bool* known = nullptr) {
  Captured cap;
  {
    auto r = cap.responder();
    bool k = dispatch_command(app, inv, r, kTable);
    if (known) *known = k;
  }
  for (int i = 0; i < 200; ++i) {
    {
      // The lock is released before the sleep below; held across it, the handler's push would be
      // kept waiting for most of each round.
      std::lock_guard lock(cap.m);
      if (!cap.replies.empty())
        return (cap.replies[0].kind == shell::Reply::Kind::Error ? "error: " : "") + cap.replies[0].text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "<no reply>";
}

// A different case, a trailing space, a shorter name, an empty one and a longer one all miss, so
// names are compared whole and not by prefix.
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

// The replies are compared in full, so these texts are fixed word for word. 4294967295 is the
// largest u32 and passes; one more is an invalid value, while 1.5 and "8" are invalid types. The
// unknown key "extra" is ignored, the integer 2 is accepted as f64 and comes back as 2.0, and an
// array body has no keys, so it is reported as a missing key.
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

// A call of the program's own table from the window `label`: its reply, or
// "<refused>" when the dispatch does not take it.
std::string run_from(FakeApp& app, const std::string& label, shell::Invocation inv) {
  // Replaces whatever label the caller set, so the same call can be tried from several windows.
  inv.window_label = label;
  Captured cap;
  {
    auto r = cap.responder();
    if (!dispatch_command(app, inv, r)) return "<refused>";
  }
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(cap.m);
      if (!cap.replies.empty())
        return (cap.replies[0].kind == shell::Reply::Kind::Error ? "error: " : "") + cap.replies[0].text;
    }
    // Waits through the app's pump instead of a plain sleep, for at most 2000 rounds.
    app.pump(std::chrono::milliseconds(5));
  }
  return "<no reply>";
}

TEST(CommandDispatch, OnlyAnEditorWindowWritesAnEditorsImage) {
  FakeApp app;
  platform::test::TempFolder tmp;
  auto write = [&](const std::string& file) {
    shell::Invocation i;
    i.command = "editor_write";
    i.raw = true;
    // Two by one pixels of four bytes each, 8 bytes in all, which agrees with the x-width and
    // x-height headers.
    i.body.assign(2 * 1 * 4, 200);
    i.headers = {{"x-width", "2"}, {"x-height", "1"}, {"x-path", (tmp.path() / file).string()}};
    return i;
  };
  // Each label writes to a file name of its own, so a file that should not exist can be traced to
  // the window that got through.
  for (std::string label : {"overlay-1", "settings", "updater", "kv-probe", ""}) {
    EXPECT_EQ(run_from(app, label, write("from-" + label + ".png")), "<refused>") << label;
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / ("from-" + label + ".png"))) << label;
  }
  EXPECT_EQ(run_from(app, "editor-1", write("from-editor.png")), "\"Saved from-editor.png\"");
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "from-editor.png"));
}

void ran(CommandCall& c) {
  c.reply.resolve("ran");
}

// Every command of the program's table answers the pages built to call it and
// no other window: the others' calls are left untouched and nothing runs.
TEST(CommandDispatch, EachCommandAnswersOnlyItsPages) {
  // Together the sets name 29 different commands, the size asserted below, so each command has at
  // least one caller. The labels with empty sets must be refused everything: "overlay" and
  // "editor" lack the number, and "Settings" differs only in case.
  const std::map<std::string, std::set<std::string>> callers = {
      {"settings",
       {"app_version", "get_settings", "save_settings", "preview_file_name", "pick_save_dir", "open_save_dir",
        "start_capture_cmd", "open_image_in_editor", "quit_app", "open_website", "update_check", "update_open_window",
        "update_status", "screen_access", "request_screen_access", "open_screen_prefs", "platform_name",
        "open_settings"}},
      {"overlay-3", {"cancel_capture", "finish_capture", "open_settings"}},
      {"editor-12",
       {"editor_info", "editor_image", "editor_pick_path", "native_edit", "editor_copy", "editor_save", "editor_write",
        "open_settings"}},
      {"updater", {"update_status", "update_check", "update_install", "update_skip", "open_settings"}},
      {"kv-probe", {}},
      {"overlay", {}},
      {"editor", {}},
      {"Settings", {}},
  };
  // Works on a copy so that the bodies can be replaced while names and allowed pages stay the real
  // ones. The size check makes a new command fail here until the map above is extended as well.
  std::vector<CommandSpec> table(command_table().begin(), command_table().end());
  ASSERT_EQ(table.size(), 29u);
  for (auto& spec : table) {
    // Run as Sync, a command has replied by the time dispatch_command returns, so the replies can
    // be counted without waiting.
    spec.runs = Runs::Sync;
    spec.body = ran;
  }
  FakeApp app;
  for (const auto& [label, allowed] : callers)
    for (const auto& spec : table) {
      const std::string name(spec.name);
      auto inv = call_of(name);
      inv.window_label = label;
      Captured cap;
      auto r = cap.responder();
      const bool taken = dispatch_command(app, inv, r, table);
      EXPECT_EQ(taken, allowed.contains(name)) << label << " " << name;
      std::lock_guard lock(cap.m);
      EXPECT_EQ(cap.replies.size(), taken ? 1u : 0u) << label << " " << name;
      if (!taken) {
        EXPECT_EQ(inv.command, name);  // left for the shell to refuse
      }
    }
}

TEST(CommandDispatch, AsyncCommandsReturnBeforeTheirTaskRuns) {
  FakeApp app;
  Captured cap;
  // Reset before the first dispatch, so the two counted below are this test's own tasks.
  async_started = 0;
  for (int i = 0; i < 2; ++i) {
    auto inv = call_of("update_check");
    auto r = cap.responder();
    ASSERT_TRUE(dispatch_command(app, inv, r, kTable));
  }
  {
    // Both tasks are held at the gate, so reaching this line at all shows that the dispatch did
    // not wait for them.
    std::lock_guard lock(cap.m);
    EXPECT_TRUE(cap.replies.empty());
  }
  for (int i = 0; i < 200 && async_started < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(async_started.load(), 2);  // a second call starts a second task beside the first
  {
    std::lock_guard lock(gate_mutex);
    // Set under the mutex, so a task that has just found the gate shut cannot start waiting after
    // the notify and miss it.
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

// The lambda reads the reply straight after the dispatch, so these three commands have to answer
// before it returns. The version and the platform name are pinned as text, so a new version number
// has to be entered here too. quit_app replies null and asks for exit code 0.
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
