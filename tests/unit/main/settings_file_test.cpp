/*
 * Checks where the settings file and the screenshots folder are placed, and how settings survive
 * loading and writing. The path tests feed made-up variables and an account home through a fake
 * environment, while the fixture's tests use real files in a scratch folder. Loading has no error
 * result and falls back to defaults, whereas writing returns a status whose error carries the
 * system's text. The write tests also look at what is left on disk, since a failed write must not
 * cost the user the previous settings.
 */
#include "main/settings_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include "settings_test_support.h"

namespace kv::app {
namespace {

namespace fs = std::filesystem;
using test::FakeEnvironment;
using test::read_text;
using test::ScratchFolder;
using test::write_text;

// The order of choice is an absolute XDG_CONFIG_HOME, then a non-empty HOME, then the account's
// folder, then the current folder. Empty counts as unset at each step: HOME="" with account
// "/account" gives /account/.config. A relative XDG_CONFIG_HOME is ignored, not joined to the
// home.
TEST(SettingsPaths, SettingsFileFollowsTheXdgConfigFolder) {
  struct Case {
    std::map<std::string, std::string> variables;
    // Home folder from the user's account, consulted when HOME gives nothing; nullopt means there
    // is none.
    std::optional<std::string> account;
    const char* expected;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}}, std::nullopt, "/h/.config/Korvendal/settings.json"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x/conf"}}, std::nullopt, "/x/conf/Korvendal/settings.json"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel/conf"}}, std::nullopt, "/h/.config/Korvendal/settings.json"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}}, std::nullopt, "/h/.config/Korvendal/settings.json"},
      {{{"HOME", ""}}, "/account", "/account/.config/Korvendal/settings.json"},
      {{}, "/account", "/account/.config/Korvendal/settings.json"},
      {{{"HOME", "/h"}}, "/account", "/h/.config/Korvendal/settings.json"},
      {{}, "", "./Korvendal/settings.json"},
      {{}, std::nullopt, "./Korvendal/settings.json"},
      {{{"XDG_CONFIG_HOME", "/x"}}, std::nullopt, "/x/Korvendal/settings.json"},
  };
  for (const auto& c : cases) {
    // A new environment for each row keeps variables of an earlier row from leaking in.
    FakeEnvironment env;
    env.variables = c.variables;
    env.account = c.account;
    EXPECT_EQ(settings_file_path(env).string(), c.expected) << testing::PrintToString(c.variables);
  }
}

// The last assignment in user-dirs.dirs wins. $HOME and ${HOME} expand bare or in double quotes
// but stay literal in single quotes, and a # starts a comment only after a blank, so /a#b is kept.
// An empty or relative value falls back to Pictures in the home folder.
TEST(SettingsPaths, ScreenshotsFolderIsTheXdgPicturesFolder) {
  ScratchFolder home;
  const std::string h = home.path().string();
  struct Case {
    const char* user_dirs;  // nullptr: no user-dirs.dirs
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, h + "/Pictures/Korvendal"},
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", h + "/Bilder/Korvendal"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "  XDG_PICTURES_DIR=\"$HOME/Old\"\nXDG_PICTURES_DIR=\"$HOME/New\"\n",
       h + "/New/Korvendal"},
      {"XDG_PICTURES_DIR=\"/media/shots/\"\n", "/media/shots/Korvendal"},
      {"XDG_PICTURES_DIR=\"${HOME}/My \\\"Shots\\\"\"\n", h + "/My \"Shots\"/Korvendal"},
      {"XDG_PICTURES_DIR=$HOME/plain # comment\n", h + "/plain/Korvendal"},
      {"XDG_PICTURES_DIR=/a#b\n", "/a#b/Korvendal"},
      {"XDG_PICTURES_DIR='/quoted/$HOME'\n", "/quoted/$HOME/Korvendal"},
      {"XDG_PICTURES_DIR=\"$HOMEPATH/x\"\n", h + "/Pictures/Korvendal"},  // not $HOME: relative, ignored
      {"XDG_PICTURES_DIR=\"\"\n", h + "/Pictures/Korvendal"},
      {"XDG_PICTURES_DIR=\"Pictures2\"\n", h + "/Pictures/Korvendal"},
      {"#XDG_PICTURES_DIR=\"/commented\"\n", h + "/Pictures/Korvendal"},
  };
  FakeEnvironment env;
  env.variables["HOME"] = h;
  for (const auto& c : cases) {
    // Clears the previous row's file so that a nullptr row finds none; removing a file that is
    // absent is not an error.
    fs::remove(home.path() / ".config/user-dirs.dirs");
    if (c.user_dirs) write_text(home.path() / ".config/user-dirs.dirs", c.user_dirs);
    EXPECT_EQ(default_save_dir(env), c.expected) << (c.user_dirs ? c.user_dirs : "(none)");
  }

  // The file is looked up in $XDG_CONFIG_HOME when that is set.
  ScratchFolder config;
  // The file moves to the config folder, but $HOME inside it still means the home folder. The last
  // row's file remains under .config, so the expected FromXdg can come only from this one.
  write_text(config.path() / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/FromXdg\"\n");
  env.variables["XDG_CONFIG_HOME"] = config.path().string();
  EXPECT_EQ(default_save_dir(env), h + "/FromXdg/Korvendal");
}

// With no home at all the Pictures part is dropped too, leaving a path relative to the current
// folder.
TEST(SettingsPaths, ScreenshotsFolderWithoutAHomeOrWithNonUtf8Bytes) {
  FakeEnvironment none;
  EXPECT_EQ(default_save_dir(none), "./Korvendal");
  FakeEnvironment account;
  account.account = "/acct";
  EXPECT_EQ(default_save_dir(account), "/acct/Pictures/Korvendal");

  FakeEnvironment odd;
  // Each broken UTF-8 piece becomes U+FFFD: one for the stray FF, one for the cut-off E2 82, and
  // three for ED A0 80, an encoded surrogate whose bytes are replaced singly. The valid four-byte
  // character passes through.
  odd.variables["HOME"] = "/h\xFF/a\xE2\x82/b\xF0\x9F\x98\x80/c\xED\xA0\x80";
  EXPECT_EQ(default_save_dir(odd),
            "/h\xEF\xBF\xBD/a\xEF\xBF\xBD/b\xF0\x9F\x98\x80/c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/Pictures/Korvendal");
}

// defaults() and load() share one environment, so expected and loaded settings start from the same
// base. HOME names a folder that should not exist, which keeps the real user's files out of the
// result.
class SettingsFile : public testing::Test {
 protected:
  SettingsFile() { env_.variables["HOME"] = "/nonexistent-kv/ada"; }
  // The Korvendal folder is not created here; tests that need it make it through write_text or the
  // writer itself.
  fs::path file() const { return folder_.path() / "Korvendal" / "settings.json"; }
  Settings defaults() const { return default_settings(env_); }
  Settings load() const { return load_settings(file(), env_); }

  ScratchFolder folder_;
  FakeEnvironment env_;
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(load(), defaults());
  EXPECT_FALSE(fs::exists(file().parent_path()));
}

// Fields absent from the file take their defaults, and out-of-range values are pulled to the
// nearest bound: quality 5 becomes 10 and 200 becomes 100. An unknown format, a blank pattern or
// an empty folder reverts to its default, as do the three actions when all are off. An array fills
// fields by position. One syntax or type fault discards the whole file, including fields that were
// well formed.
TEST_F(SettingsFile, LoadingDecodesThenNormalizes) {
  struct Case {
    std::string text;
    // Edits a copy of the defaults into what the row should load as; an empty body means plain
    // defaults.
    std::function<void(Settings&)> expected;
  };
  const Case cases[] = {
      {R"({"show_toast":false})", [](Settings& s) { s.show_toast = false; }},
      {R"({"show_toast":false})"
       "\n",
       [](Settings& s) { s.show_toast = false; }},
      {R"({"copy_to_clipboard":false,"save_enabled":false,"open_editor":false})", [](Settings&) {}},
      {R"({"image_format":"jpeg","jpeg_quality":5})", [](Settings& s) { s.jpeg_quality = 10; }},
      {R"({"image_format":"jpg","jpeg_quality":200})",
       [](Settings& s) { s.image_format = "jpg", s.jpeg_quality = 100; }},
      {R"({"filename_pattern":"   ","save_dir":""})", [](Settings&) {}},
      {R"({"save_dir":"/srv/shots"})", [](Settings& s) { s.save_dir = "/srv/shots"; }},
      {R"(["Alt+KeyA",false])", [](Settings& s) { s.shortcut = "Alt+KeyA"; }},
      // Invalid files: every field takes its default.
      {"\xEF\xBB\xBF{\"show_toast\":false}", [](Settings&) {}},
      {R"({"show_toast":false,"show_toast":false})", [](Settings&) {}},
      {R"({"show_toast":false,"shortcut":null})", [](Settings&) {}},
      {R"({"show_toast":false,"jpeg_quality":90.0})", [](Settings&) {}},
      {R"({"show_toast":false} {"show_toast":false})", [](Settings&) {}},
      {"{\"show_toast\":false,\"shortcut\":\"\xC0\xAF\"}", [](Settings&) {}},
  };
  for (const auto& c : cases) {
    write_text(file(), c.text);
    Settings expected = defaults();
    c.expected(expected);
    EXPECT_EQ(load(), expected) << testing::PrintToString(c.text);
    EXPECT_EQ(read_text(file()), c.text) << "loading never rewrites the file";
  }
}

// A path that exists but cannot be read as a file is treated like a missing one, with no error for
// the caller.
TEST_F(SettingsFile, UnreadablePathGivesDefaults) {
  fs::create_directories(file());  // a folder where the file should be
  EXPECT_EQ(load(), defaults());
}

// The output order comes from the settings type, not from the input: the seed lists
// skipped_version first, yet it is written after save_dir. Unknown keys are lost on a rewrite.
TEST_F(SettingsFile, WriteCreatesFoldersAndRewritesInFieldOrder) {
  fs::path nested = folder_.path() / "a" / "b" / "Korvendal" / "settings.json";
  write_text(folder_.path() / "seed.json",
             R"({"skipped_version":"2.0.0","unknown":{"x":1},"shortcut":"Alt+KeyS","save_dir":"/s"})");
  Settings loaded = load_settings(folder_.path() / "seed.json", env_);

  ASSERT_TRUE(write_settings_file(nested, loaded));
  std::string text = read_text(nested);
  EXPECT_EQ(text, settings_to_file_text(loaded));
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_LT(text.find("\"shortcut\""), text.find("\"save_dir\""));
  EXPECT_LT(text.find("\"save_dir\""), text.find("\"skipped_version\""));
  EXPECT_EQ(load_settings(nested, env_), loaded);
  // Nothing but the settings file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), fs::directory_iterator()), 1);

  // The second write goes over an existing file, a different case from the first, which had to
  // create its folders.
  Settings changed = loaded;
  changed.autostart = true;
  ASSERT_TRUE(write_settings_file(nested, changed));
  EXPECT_EQ(load_settings(nested, env_), changed);
}

// The mode is narrowed between two writes. A writer that swaps in a new file has to carry the mode
// over, or private settings could become readable by others.
TEST_F(SettingsFile, RewriteKeepsTheFilePermissions) {
  ASSERT_TRUE(write_settings_file(file(), defaults()));
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_settings_file(file(), defaults()));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The two errors differ by depth. Creating the folder where a plain file sits gives error 17,
// while going through that file to something below it gives error 20.
TEST_F(SettingsFile, PlainFileWhereTheFolderShouldBeFailsWithTheSystemText) {
  write_text(file().parent_path(), "not a folder");
  auto r = write_settings_file(file(), defaults());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_EQ(read_text(file().parent_path()), "not a folder");

  auto deeper = write_settings_file(file() / "x" / "settings.json", defaults());
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "Not a directory (os error 20)");
}

// A file-size limit makes the kernel refuse the write part-way through, as a
// full disk would; the limit binds root too.
class FileSizeLimit {
 public:
  // SIGXFSZ kills the process by default, so it is ignored first and the write returns an error
  // instead. Only the soft limit is lowered, since an unprivileged process could not raise a
  // lowered hard limit again.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Undone in reverse: the limit is lifted before the signal gets its old handler back, so no
  // write can meet the limit while the signal is deadly.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(SettingsFile, WriteThatFailsMidwayLeavesTheOldFileWhole) {
  Settings old = defaults();
  old.show_toast = false;
  old.skipped_version = "1.0.0";
  ASSERT_TRUE(write_settings_file(file(), old));
  const std::string old_text = read_text(file());

  Settings next = old;
  next.autostart = true;
  // Declared outside the block so that the result is examined after the limit is gone.
  Status r;
  {
    // The limit holds for every file the process writes, so its scope covers just this one call.
    // Forty bytes is less than the settings text, which makes the write stop partway.
    FileSizeLimit limit(40);
    r = write_settings_file(file(), next);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(read_text(file()), old_text);
  EXPECT_EQ(load(), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1)
      << "the partial temporary file is removed";
}

}  // namespace
}  // namespace kv::app
