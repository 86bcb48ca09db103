/*
 * Sends the settings, folder and shell commands through the program's real command table and
 * checks the reply, the live record, the settings file and the calls the fakes logged. Commands
 * builds one program on a scratch folder, and its call and save helpers turn arguments into a JSON
 * body and return the reply as text. The save tests together fix the order of a save: check the
 * record, swap the shortcut, write the file, adjust the login item, and only then change the live
 * record and the tray. XDG_CONFIG_HOME and PATH belong to the whole process, so these tests cannot
 * run side by side in one.
 */
#include "app/settings_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "app/tray_visibility.h"
#include "platform/folder_picker.h"
#include "state/app_state.h"
#include "state/settings_file.h"
#include "state/settings_paths.h"
#include "support/fake_app.h"
#include "support/fake_services.h"
#include "unit/state/settings_test_support.h"

namespace kv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps a list and not just the last value, so a test can tell "told to hide" from "not told at
// all".
class FakeTray final : public TrayVisibility {
 public:
  void set_tray_visible(bool visible) override { calls.push_back(visible); }
  std::vector<bool> calls;
};

class FakeFolderPicker final : public platform::FolderPicker {
 public:
  // Answers before it returns, so the reply is already there when Commands::call looks for it. An
  // answer of nullopt stands for no folder chosen.
  void pick_folder(const std::string& title, const std::string& start, Chosen chosen) override {
    asked.emplace_back(title, start);
    chosen(answer);
  }
  std::optional<std::string> answer;
  std::vector<std::pair<std::string, std::string>> asked;
};

// The program's real command table against fakes, with the settings file in a
// scratch folder. The live record starts with the default shortcut registered.
struct Commands {
  // The default record is normalized so that saving it unchanged gives the same record back. Two
  // Commands must not be alive at once: the later one moves the config folder of both, and the
  // first to end unsets it.
  explicit Commands(state::Settings live = state::normalize_settings(state::Settings{})) {
    setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
    app.state().manage(std::make_shared<state::AppState>(live));
    app.state().manage<platform::GlobalShortcuts>(shortcuts);
    app.state().manage<platform::LoginItem>(login);
    app.state().manage<TrayVisibility>(tray);
    app.state().manage<platform::FolderPicker>(picker);
    // Makes the live shortcut look registered already, so a save that keeps it has nothing to do
    // and one that changes it has something to put back.
    shortcuts->registered = {live.shortcut};
  }
  ~Commands() { unsetenv("XDG_CONFIG_HOME"); }

  std::string label = "settings";  // the calling window
  // The reply's JSON text, or "error: " and the failure text.
  std::string call(std::string name, const json& args = json::object()) {
    // Looks for the reply right after the dispatch and does not wait, so it suits commands that
    // answer synchronously. A call the table refuses fails the test at the EXPECT_TRUE.
    shell::Invocation inv;
    inv.command = std::move(name);
    inv.window_label = label;
    std::string body = args.dump();
    inv.body.assign(body.begin(), body.end());
    std::optional<shell::Reply> got;
    {
      shell::Responder reply([&](shell::Reply r) { got = std::move(r); });
      EXPECT_TRUE(dispatch_command(app, inv, reply)) << inv.command;
    }
    if (!got) return "<no reply>";
    return (got->kind == shell::Reply::Kind::Error ? "error: " : "") + got->text;
  }
  // The same with the body exactly as given.
  std::string call_with_body(std::string name, const std::string& body) {
    // Takes text instead of a JSON value so that malformed bodies can be sent. The replies go into
    // a vector, so a command that answered twice shows as "<2 replies>" instead of the second
    // reply overwriting the first.
    shell::Invocation inv;
    inv.command = std::move(name);
    inv.window_label = label;
    inv.body.assign(body.begin(), body.end());
    std::vector<shell::Reply> got;
    {
      shell::Responder reply([&](shell::Reply r) { got.push_back(std::move(r)); });
      EXPECT_TRUE(dispatch_command(app, inv, reply)) << inv.command;
    }
    if (got.size() != 1) return "<" + std::to_string(got.size()) + " replies>";
    return (got[0].kind == shell::Reply::Kind::Error ? "error: " : "") + got[0].text;
  }
  // Sends the record in the same JSON form in which the program replies it, so the result can be
  // compared directly with settings_to_reply_json.
  std::string save(const state::Settings& s) {
    return call("save_settings", {{"settings", json::parse(state::settings_to_reply_json(s))}});
  }
  state::Settings live() { return app.state_of<state::AppState>()->copy_settings(); }
  bool file_written() { return fs::exists(state::settings_file_path()); }

  state::test::ScratchFolder scratch;
  kv::test::FakeApp app;
  std::shared_ptr<kv::test::FakeShortcuts> shortcuts = std::make_shared<kv::test::FakeShortcuts>();
  std::shared_ptr<kv::test::FakeLoginItem> login = std::make_shared<kv::test::FakeLoginItem>();
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
  std::shared_ptr<FakeFolderPicker> picker = std::make_shared<FakeFolderPicker>();
};

TEST(SaveSettings, StoresWritesAndRepliesTheNormalizedRecord) {
  Commands c;
  state::Settings next = c.live();
  next.copy_to_clipboard = next.save_enabled = next.open_editor = false;  // kept on by normalizing
  next.jpeg_quality = 3;
  next.show_tray_icon = false;
  next.skipped_version = "9.9.9";

  // Two fields come back different from what was sent. With all three outputs off, the clipboard
  // is switched on again while the other two stay off, and a quality of 3 is raised to 10. The
  // reply, the live record and the file must all hold this same result.
  state::Settings expected = next;
  expected.copy_to_clipboard = true;
  expected.jpeg_quality = 10;
  EXPECT_EQ(c.save(next), state::settings_to_reply_json(expected));
  EXPECT_EQ(c.live(), expected);
  EXPECT_EQ(state::load_settings(state::settings_file_path()), expected);
  EXPECT_EQ(c.tray->calls, std::vector<bool>{false});
  // The shortcut did not change: it is left registered as it was.
  EXPECT_TRUE(c.shortcuts->log.empty());
  EXPECT_EQ(c.call("get_settings"), state::settings_to_reply_json(expected));
}

TEST(SaveSettings, AnUnchangedRecordStillAsksLaunchAtLoginAndWritesTheFile) {
  Commands c;
  EXPECT_EQ(c.save(c.live()), state::settings_to_reply_json(c.live()));
  EXPECT_TRUE(c.file_written());
  // Only the query is logged, because the live record's autostart already agrees with the fake
  // login item.
  EXPECT_EQ(c.login->log, std::vector<std::string>{"query"});
}

// Covers a shortcut that is held elsewhere and one that cannot be parsed. The record also changes
// autostart and the tray icon, so any later step that ran all the same would show in the fakes'
// logs.
TEST(SaveSettings, ARefusedShortcutChangesNothingAndPutsTheOldOneBack) {
  struct Case {
    const char* shortcut;
    std::string error;
  } cases[] = {
      {"Control+Shift+KeyS", "the shortcut Control+Shift+KeyS is already taken"},
      {"Control+Nope", "invalid shortcut \"Control+Nope\""},
  };
  for (const auto& k : cases) {
    Commands c;
    c.shortcuts->taken = {"Control+Shift+KeyS"};
    const state::Settings before = c.live();
    state::Settings next = before;
    next.shortcut = k.shortcut;
    next.autostart = true;
    next.show_tray_icon = false;

    std::string reply = c.save(next);
    // Compares only the start of the reply: 7 is the length of "error: ", and text after the
    // expected message is allowed.
    EXPECT_EQ(reply.substr(0, 7 + k.error.size()), "error: " + k.error) << reply;
    // The old shortcut has to be the only one registered afterwards, neither lost nor joined by
    // the refused one.
    EXPECT_EQ(c.shortcuts->registered, std::set<std::string>{"Control+Backquote"}) << k.shortcut;
    EXPECT_EQ(c.live(), before);
    EXPECT_FALSE(c.file_written());
    EXPECT_TRUE(c.login->log.empty());
    EXPECT_TRUE(c.tray->calls.empty());
  }
}

// A record the program could not use or read back is refused before
// anything changes, the shortcut included.
TEST(SaveSettings, ARecordItCouldNotUseIsRefusedBeforeAnythingChanges) {
  struct Case {
    const char* name;
    std::function<void(state::Settings&)> change;
    std::string error;
  };
  // The pattern is limited in characters and the folder in bytes. 256 characters is one over the
  // first limit, and "/" with 4096 letters makes 4097 bytes against 4095. The folder with a NUL is
  // built with a length of 8, because a plain literal would end at "/tmp/a". The long skipped
  // version is caught by a limit on the record as a whole.
  const Case cases[] = {
      {"a 2 MB file-name pattern", [](state::Settings& s) { s.filename_pattern = std::string(2 << 20, 'p'); },
       "The file name pattern is too long (at most 255 characters)"},
      {"a pattern one character too long", [](state::Settings& s) { s.filename_pattern = std::string(256, 'p'); },
       "The file name pattern is too long (at most 255 characters)"},
      {"a folder holding a NUL", [](state::Settings& s) { s.save_dir = std::string("/tmp/a\0b", 8); },
       "The screenshots folder cannot contain a NUL character"},
      {"a folder longer than a path may be", [](state::Settings& s) { s.save_dir = "/" + std::string(4096, 'd'); },
       "The screenshots folder is too long (at most 4095 bytes)"},
      {"Escape", [](state::Settings& s) { s.shortcut = "Escape"; },
       "Escape ends a capture, so it cannot start one: choose another shortcut"},
      {"Control+Escape", [](state::Settings& s) { s.shortcut = "Control+Escape"; },
       "Escape ends a capture, so it cannot start one: choose another shortcut"},
      {"a 2 MB skipped version", [](state::Settings& s) { s.skipped_version = std::string(2 << 20, '9'); },
       "The settings are too large to save"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Commands c;
    const state::Settings before = c.live();
    state::Settings next = before;
    // A valid new shortcut, so swapping it before the record is checked would leave a line in the
    // log. The change under test is applied last and replaces it in the two Escape cases.
    next.shortcut = "Control+Shift+KeyS";
    next.show_tray_icon = false;
    k.change(next);
    std::string reply = c.save(next);
    EXPECT_EQ(reply.substr(0, 7 + k.error.size()), "error: " + k.error) << reply.substr(0, 200);
    EXPECT_EQ(c.live(), before);
    EXPECT_FALSE(c.file_written());
    EXPECT_TRUE(c.shortcuts->log.empty()) << "the shortcut is left alone";
    EXPECT_TRUE(c.login->log.empty());
    EXPECT_TRUE(c.tray->calls.empty());
  }
  // At the limits the record is saved, and loads back as it was.
  Commands c;
  state::Settings next = c.live();
  next.filename_pattern = std::string(254, 'p') + "\xE2\x82\xAC";  // 255 characters, 257 bytes
  // Exactly 4095 bytes with the slash. The folder does not exist, so a save must not depend on
  // finding it.
  next.save_dir = "/" + std::string(4094, 'd');
  EXPECT_EQ(c.save(next), state::settings_to_reply_json(next));
  EXPECT_EQ(state::load_settings(state::settings_file_path()), next);
}

// The shortcut is swapped before the file is written, and a failed write does not undo that. The
// new shortcut stays registered while the live record still names the old one, and the login item
// and the tray are not reached.
TEST(SaveSettings, AFailedWriteKeepsTheNewShortcutButNotTheRecord) {
  Commands c;
  state::test::write_text(c.scratch.path() / "plain", "x");
  setenv("XDG_CONFIG_HOME", (c.scratch.path() / "plain").c_str(), 1);  // no folder can be made below it
  const state::Settings before = c.live();
  state::Settings next = before;
  next.shortcut = "Control+Shift+KeyS";
  next.autostart = true;

  // 20 is ENOTDIR on Linux, the error for using a plain file as a folder in a path.
  EXPECT_EQ(c.save(next), "error: Not a directory (os error 20)");
  EXPECT_EQ(c.shortcuts->registered, std::set<std::string>{"Control+Shift+KeyS"});
  EXPECT_EQ(c.live(), before);
  EXPECT_TRUE(c.login->log.empty());
  EXPECT_TRUE(c.tray->calls.empty());
}

// The login item is queried on every save and changed only if the query succeeds and disagrees
// with the record: wanted off but found on gives "query", "disable". A failed query is not an
// error for the page: nothing is changed, and the save still stores and replies the record.
TEST(SaveSettings, LaunchAtLoginChangesOnlyWhenItDisagrees) {
  struct Case {
    bool autostart, enabled, fail_query;
    std::vector<std::string> calls;
  } cases[] = {
      {true, false, false, {"query", "enable"}},
      {true, true, false, {"query"}},
      {false, true, false, {"query", "disable"}},
      {false, false, false, {"query"}},
      {true, false, true, {"query"}},
      {false, true, true, {"query"}},
  };
  for (const auto& k : cases) {
    Commands c;
    c.login->enabled = k.enabled;
    c.login->fail_query = k.fail_query;
    state::Settings next = c.live();
    next.autostart = k.autostart;
    EXPECT_EQ(c.save(next), state::settings_to_reply_json(next));
    EXPECT_EQ(c.login->log, k.calls) << k.autostart << k.enabled << k.fail_query;
    EXPECT_EQ(c.live(), next);
  }
}

// The login item comes after the file but before the live record and the tray. When changing it
// fails, the file and the registered shortcut are already new while the live record is still the
// old one.
TEST(SaveSettings, AFailedLoginItemChangeIsRepliedAfterTheFileIsWritten) {
  for (bool autostart : {true, false}) {
    Commands c;
    // Set to the opposite of what is saved, so a change is needed and its failure is reached.
    c.login->enabled = !autostart;
    c.login->fail_changes = true;
    const state::Settings before = c.live();
    state::Settings next = before;
    next.autostart = autostart;
    next.shortcut = "Control+KeyK";
    next.show_tray_icon = false;

    EXPECT_EQ(c.save(next), autostart ? "error: cannot enable" : "error: cannot disable");
    EXPECT_EQ(state::load_settings(state::settings_file_path()), next);
    EXPECT_EQ(c.shortcuts->registered, std::set<std::string>{"Control+KeyK"});
    EXPECT_EQ(c.live(), before);
    EXPECT_TRUE(c.tray->calls.empty());
  }
}

// The message names the argument `settings` even when a field inside it is at fault. A quality of
// 300 does not fit a u8 and is refused while the record is read, unlike the 3 in the first test,
// which fits and is only raised to the minimum.
TEST(SaveSettings, ArgumentFailuresChangeNothing) {
  Commands c;
  const state::Settings before = c.live();
  struct Case {
    json args;
    std::string reply;
  } cases[] = {
      {json::object(),
       "error: invalid args `settings` for command `save_settings`: command save_settings missing required key "
       "settings"},
      {{{"settings", "x"}},
       "error: invalid args `settings` for command `save_settings`: invalid type: string \"x\", expected struct "
       "Settings"},
      {{{"settings", {{"show_toast", 1}}}},
       "error: invalid args `settings` for command `save_settings`: invalid type: integer `1`, expected a boolean"},
      {{{"settings", {{"jpeg_quality", 300}}}},
       "error: invalid args `settings` for command `save_settings`: invalid value: integer `300`, expected u8"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.call("save_settings", k.args), k.reply) << k.args;
  EXPECT_EQ(c.live(), before);
  EXPECT_FALSE(c.file_written());
  EXPECT_TRUE(c.login->log.empty());

  // An empty record is the defaults, normalized.
  state::Settings defaults = state::normalize_settings(state::default_settings());
  EXPECT_EQ(c.call("save_settings", {{"settings", json::object()}}), state::settings_to_reply_json(defaults));
}

// Arguments nested far deeper than any page sends get one clear refusal
// before anything walks them; a body with bytes after its value is no JSON.
TEST(PageCalls, DeeplyNestedOrTrailingArgumentsGetOneClearAnswer) {
  // nest(2) gives "[[]]". The objects around it count as levels as well, one for the preview body
  // and two for the save body, hence depth - 1 and depth - 2 below.
  Commands c;
  auto nest = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string too_deep = "the arguments are nested more than 256 levels deep";
  struct Case {
    std::size_t depth;  // of the whole body
    bool refused;
  };
  // 256 is the deepest body accepted and 257 the first one refused. The million levels must end in
  // the same plain answer, although code that recursed once per level could run out of stack on
  // them.
  const Case cases[] = {{3, false}, {256, false}, {257, true}, {300, true}, {1'000'000, true}};
  for (const auto& [depth, refused] : cases) {
    SCOPED_TRACE(depth);
    // preview_file_name: {"pattern": [[...]], "format": "png"}
    std::string preview =
        c.call_with_body("preview_file_name", R"({"pattern":)" + nest(depth - 1) + R"(,"format":"png"})");
    // A list is no valid pattern at any depth, so both outcomes are errors. The type message shows
    // that the depth check let the body through.
    EXPECT_EQ(preview, refused ? "error: invalid args `pattern` for command `preview_file_name`: " + too_deep
                               : "error: invalid args `pattern` for command `preview_file_name`: invalid type: "
                                 "sequence, expected a string");
    // save_settings: {"settings": {"pad": [[...]]}}, the unknown key skipped
    std::string saved = c.call_with_body("save_settings", R"({"settings":{"pad":)" + nest(depth - 2) + "}}");
    if (refused)
      EXPECT_EQ(saved, "error: invalid args `settings` for command `save_settings`: " + too_deep);
    else
      EXPECT_EQ(saved, state::settings_to_reply_json(state::normalize_settings(state::Settings{})));
  }
  // Brackets inside strings are text, not depth.
  EXPECT_EQ(c.call_with_body("preview_file_name", R"({"pattern":")" + std::string(5000, '[') + R"(x","format":"png"})"),
            "\"" + std::string(5000, '[') + "x.png\"");

  using namespace std::string_literals;
  // The s suffix keeps the NUL and what follows it in the string; without it the body would end at
  // the NUL and be valid JSON. The failure is reported on pattern because that is the first
  // argument the command reads.
  EXPECT_EQ(c.call_with_body("preview_file_name", "{\"pattern\":\"a\",\"format\":\"png\"}\0{\"x\":1}"s),
            "error: invalid args `pattern` for command `preview_file_name`: the arguments are not valid JSON");
  EXPECT_EQ(c.call_with_body("preview_file_name", "{\"pattern\":\"a\",\"format\":\"png\"} 1"),
            "error: invalid args `pattern` for command `preview_file_name`: the arguments are not valid JSON");
}

// The sample size is 800 by 500. Only the exact format "jpg" gives .jpg; "JPG" and "jpeg" end up
// as .png. A pattern of nothing but white space, the wide space U+3000 included, is treated like
// an empty one and gives the default name with its groups of eight and six digits.
TEST(PreviewFileName, ExpandsThePatternForTheSampleSizeWithTheFormatsExtension) {
  Commands c;
  const std::string stamp = R"(korvendal-\d{8}-\d{6})";
  struct Case {
    std::string pattern, format, name;  // name: a regular expression
  } cases[] = {
      {"shot-{w}x{h}", "png", R"("shot-800x500\.png")"},
      {"shot-{w}x{h}", "jpg", R"("shot-800x500\.jpg")"},
      {"shot", "JPG", R"("shot\.png")"},
      {"shot", "jpeg", R"("shot\.png")"},
      {"shot", "", R"("shot\.png")"},
      {" \t\u3000 ", "jpg", "\"" + stamp + R"(\.jpg")"},
      {"", "png", "\"" + stamp + R"(\.png")"},
  };
  for (const auto& k : cases) {
    std::string reply = c.call("preview_file_name", {{"pattern", k.pattern}, {"format", k.format}});
    EXPECT_TRUE(std::regex_match(reply, std::regex(k.name))) << k.pattern << " " << k.format << " -> " << reply;
  }
  EXPECT_EQ(c.call("preview_file_name", {{"pattern", "x"}}),
            "error: invalid args `format` for command `preview_file_name`: command preview_file_name missing required "
            "key format");
  EXPECT_FALSE(c.file_written());
}

TEST(PickSaveDir, AsksFromTheLiveFolderAndStoresNothing) {
  state::Settings live = state::normalize_settings(state::Settings{});
  live.save_dir = "/tmp/shots";
  Commands c(live);
  // 0xFF cannot occur in UTF-8. The reply is JSON text, so the byte is replaced by U+FFFD, which
  // is EF BF BD in UTF-8.
  c.picker->answer = std::string("/home/u/Bilder\xff");
  EXPECT_EQ(c.call("pick_save_dir"), "\"/home/u/Bilder\xEF\xBF\xBD\"");
  c.picker->answer.reset();
  EXPECT_EQ(c.call("pick_save_dir"), "null");
  ASSERT_EQ(c.picker->asked.size(), 2u);
  EXPECT_EQ(c.picker->asked[0], (std::pair<std::string, std::string>{"Choose screenshot folder", "/tmp/shots"}));
  // The chosen folder is only replied. It becomes a setting once a save_settings call brings it
  // back.
  EXPECT_EQ(c.live(), live);
  EXPECT_FALSE(c.file_written());
}

// A fake "xdg-open" first on PATH that writes its arguments to a file.
struct FakeOpener {
  explicit FakeOpener(const fs::path& folder) : record(folder / "opened") {
    fs::create_directories(folder / "bin");
    // The script writes to a ".tmp" file and renames it when done, so wait_for_arguments, which
    // watches for the final name, cannot read half a file. Each argument gets a line of its own.
    state::test::write_text(folder / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record.string() +
                                                         ".tmp\" && mv \"" + record.string() + ".tmp\" \"" +
                                                         record.string() + "\"\n");
    // Without the execute permission the search along PATH would not run the script.
    fs::permissions(folder / "bin/xdg-open", fs::perms::owner_all);
    // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
    saved_path = getenv("PATH") ? getenv("PATH") : "";
    // The script's folder comes first so that it hides a real xdg-open; the system folders stay
    // because the script needs mv.
    setenv("PATH", ((folder / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakeOpener() { setenv("PATH", saved_path.c_str(), 1); }
  // The command may reply before the opener has run, so this waits up to 500 rounds of 10 ms,
  // about five seconds, for the record.
  std::string wait_for_arguments() const {
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return state::test::read_text(record);
  }
  fs::path record;
  std::string saved_path;
};

TEST(OpenSaveDir, OpensTheLiveFolderOrRepliesWhatStopsIt) {
  state::Settings live = state::normalize_settings(state::Settings{});
  Commands c(live);
  live.save_dir = (c.scratch.path() / "shots/deep").string();
  // Put straight into the live record, because the scratch folder's path is known only once
  // Commands exists.
  c.app.state_of<state::AppState>()->current_settings = live;
  FakeOpener opener(c.scratch.path());
  EXPECT_EQ(c.call("open_save_dir"), "null");
  EXPECT_EQ(opener.wait_for_arguments(), live.save_dir + "\n");
  // The folder did not exist before the call, so the command has to create it, parent included,
  // before opening it.
  EXPECT_TRUE(fs::is_directory(live.save_dir));

  state::test::write_text(c.scratch.path() / "plain", "x");
  // The live folder is now a plain file, so it cannot be created or opened as a folder and the
  // page gets the error.
  c.app.state_of<state::AppState>()->current_settings.save_dir = (c.scratch.path() / "plain").string();
  EXPECT_EQ(c.call("open_save_dir"), "error: Not a directory (os error 20)");
}

TEST(ShellCommands, WebsitePermissionsSettingsWindowAndNativeEdit) {
  Commands c;
  {
    // The block ends the fake opener, and with it the changed PATH, before the other commands run.
    FakeOpener opener(c.scratch.path());
    EXPECT_EQ(c.call("open_website"), "null");
    EXPECT_EQ(opener.wait_for_arguments(), "https://korvendal.dev\n");
  }
  EXPECT_EQ(c.call("open_screen_prefs"), "null");
  EXPECT_EQ(c.call("screen_access"), "true");
  EXPECT_EQ(c.call("request_screen_access"), "true");

  EXPECT_EQ(c.call("open_settings"), "null");
  ASSERT_EQ(c.app.built.size(), 1u);
  EXPECT_EQ(c.app.built[0].page, "index.html");  // no tab

  c.label = "editor-1";  // the editor's menu actions
  // Both actions reply null, but only copy has an effect: the list checked at the end holds a
  // single "Copy" and nothing for paste.
  EXPECT_EQ(c.call("native_edit", {{"action", "copy"}}), "null");
  EXPECT_EQ(c.call("native_edit", {{"action", "paste"}}), "null");
  EXPECT_EQ(c.call("native_edit"),
            "error: invalid args `action` for command `native_edit`: command native_edit missing required key action");
  EXPECT_EQ(c.app.editing, std::vector<std::string>{"Copy"});
}

}  // namespace
}  // namespace kv::app
