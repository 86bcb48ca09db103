/*
 * Checks where the settings file and the screenshots folder are located, and how the file is
 * loaded and saved on a real file system. Path tests feed a fake environment to the lookup
 * functions. The fixture gives the file tests a scratch folder, in which they put a file, link or
 * folder at the settings path, load or save, and then examine both the result and what is left on
 * disk. Some tests fork a child, either to act as another user or to be killed during a save.
 * Loading falls back to defaults, while a failed save must leave the old file as it was.
 */
#include "state/settings_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "settings_test_support.h"

namespace kv::state {
namespace {

namespace fs = std::filesystem;
using test::FakeEnvironment;
using test::read_text;
using test::ScratchFolder;
using test::write_text;

TEST(SettingsPaths, SettingsFileFollowsTheXdgConfigFolder) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::optional<std::string> account;
    const char* expected;
  };
  // XDG_CONFIG_HOME counts only when it is an absolute path; empty or relative values fall back to
  // the home folder. HOME comes before the account's folder, and an empty HOME is treated like a
  // missing one. With no home at all the path is relative and has no .config part.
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
    FakeEnvironment env;
    env.variables = c.variables;
    env.account = c.account;
    EXPECT_EQ(settings_file_path(env).string(), c.expected) << testing::PrintToString(c.variables);
  }
}

TEST(SettingsPaths, ScreenshotsFolderIsTheXdgPicturesFolder) {
  ScratchFolder home;
  const std::string h = home.path().string();
  struct Case {
    const char* user_dirs;  // nullptr: no user-dirs.dirs
    std::string expected;
  };
  // The last assignment wins, so `Old` loses to `New`. Double quotes and bare words expand $HOME
  // while single quotes keep it literal, and `#` starts a comment after a space but not inside
  // `/a#b`. A value that is not absolute after expansion is ignored in favour of Pictures under
  // the home folder.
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
    // The file of the case before must go, or a case without one would read it. Removing a file
    // that does not exist is no error.
    fs::remove(home.path() / ".config/user-dirs.dirs");
    if (c.user_dirs) write_text(home.path() / ".config/user-dirs.dirs", c.user_dirs);
    EXPECT_EQ(default_save_dir(env), c.expected) << (c.user_dirs ? c.user_dirs : "(none)");
  }

  // The file is looked up in $XDG_CONFIG_HOME when that is set.
  ScratchFolder config;
  // Only the place of the lookup moves: $HOME inside the file still expands to the home folder,
  // not to the config folder.
  write_text(config.path() / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/FromXdg\"\n");
  env.variables["XDG_CONFIG_HOME"] = config.path().string();
  EXPECT_EQ(default_save_dir(env), h + "/FromXdg/Korvendal");
}

TEST(SettingsPaths, ScreenshotsFolderWithoutAHomeOrWithNonUtf8Bytes) {
  FakeEnvironment none;
  EXPECT_EQ(default_save_dir(none), "./Korvendal");
  FakeEnvironment account;
  account.account = "/acct";
  EXPECT_EQ(default_save_dir(account), "/acct/Pictures/Korvendal");

  FakeEnvironment odd;
  // Bytes that are not UTF-8 turn into U+FFFD, written EF BF BD. The lone FF gives one, the
  // cut-off sequence E2 82 gives one for both bytes, and the encoded surrogate ED A0 80 gives
  // three, one per byte. The valid four-byte character passes unchanged.
  odd.variables["HOME"] = "/h\xFF/a\xE2\x82/b\xF0\x9F\x98\x80/c\xED\xA0\x80";
  EXPECT_EQ(default_save_dir(odd),
            "/h\xEF\xBF\xBD/a\xEF\xBF\xBD/b\xF0\x9F\x98\x80/c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/Pictures/Korvendal");
}

// Gives each test its own scratch folder and an environment whose HOME does not exist, so that no
// user-dirs.dirs of the machine can alter the defaults. The folder that is to hold the settings
// file is not created here: tests that need it make it themselves or let a write do so.
class SettingsFile : public testing::Test {
 protected:
  SettingsFile() { env_.variables["HOME"] = "/nonexistent-kv/ada"; }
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

TEST_F(SettingsFile, LoadingDecodesThenNormalizes) {
  struct Case {
    std::string text;
    std::function<void(Settings&)> expected;
  };
  // Normalizing works on a text that decoded well. Quality is clamped to 10 to 100, so 5 becomes
  // 10 and 200 becomes 100. The unknown format `jpeg`, a blank file name pattern and an empty save
  // folder take their defaults, and so do the three outputs when copy, save and editor are all
  // off.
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

TEST_F(SettingsFile, UnreadablePathGivesDefaults) {
  fs::create_directories(file());  // a folder where the file should be
  EXPECT_EQ(load(), defaults());
}

TEST_F(SettingsFile, WriteCreatesFoldersAndRewritesInFieldOrder) {
  fs::path nested = folder_.path() / "a" / "b" / "Korvendal" / "settings.json";
  // The seed names its fields in another order than the record and has one unknown key, so the
  // checks below can tell a rewrite in field order from a copy of the input.
  write_text(folder_.path() / "seed.json",
             R"({"skipped_version":"2.0.0","unknown":{"x":1},"shortcut":"Alt+KeyS","save_dir":"/s"})");
  Settings loaded = load_settings(folder_.path() / "seed.json", env_);

  ASSERT_TRUE(write_settings_file(nested, loaded));
  std::string text = read_text(nested);
  EXPECT_EQ(text, settings_to_file_text(loaded));
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_LT(text.find("\"shortcut\""), text.find("\"save_dir\""));
  EXPECT_LT(text.find("\"save_dir\""), text.find("\"skipped_version\""));
  // Values that were normalized on the first load must survive writing and a second load
  // unchanged.
  EXPECT_EQ(load_settings(nested, env_), loaded);
  // Nothing but the settings file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), fs::directory_iterator()), 1);

  Settings changed = loaded;
  changed.autostart = true;
  ASSERT_TRUE(write_settings_file(nested, changed));
  EXPECT_EQ(load_settings(nested, env_), changed);
}

TEST_F(SettingsFile, RewriteKeepsTheFilePermissions) {
  ASSERT_TRUE(write_settings_file(file(), defaults()));
  // With a usual umask a new file would be readable by others. Narrowing the mode to 0600 between
  // the two writes shows that the second one takes over the mode of the file it replaces.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_settings_file(file(), defaults()));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsFile, PlainFileWhereTheFolderShouldBeFailsWithTheSystemText) {
  write_text(file().parent_path(), "not a folder");
  auto r = write_settings_file(file(), defaults());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_text(file().parent_path()), "not a folder");

  // Here the plain file is further up the path, so the failure comes while missing folders are
  // still to be made. The reported text must be the same.
  auto deeper = write_settings_file(file() / "x" / "settings.json", defaults());
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "Not a directory (os error 20)");
}

// The names in the settings folder besides settings.json itself.
std::set<std::string> others_beside(const fs::path& file) {
  std::set<std::string> names;
  // The folder must exist, since this iterator throws when it cannot open it.
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename() != file.filename()) names.insert(e.path().filename().string());
  return names;
}

// A file that cannot be used still gives the defaults, but its bytes are kept
// beside it first, and one line on standard error names the copy and why.
TEST_F(SettingsFile, AFileThatCannotBeUsedIsKeptBesideItBeforeTheDefaults) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // a part of the line's reason
  };
  // The last text has a pad of 1 << 20 = 1048576 characters, which alone is 1 MiB, so the keys and
  // quotes around it push the file over the limit.
  const Case cases[] = {
      {"a trailing comma", R"({"save_dir":"/srv/shots",})", "parse error"},
      {"a key given twice", R"({"show_toast":false,"show_toast":false})", "duplicate field `show_toast`"},
      {"a byte-order mark", "\xEF\xBB\xBF{\"show_toast\":false}", "byte-order mark"},
      {"a wrong type", R"({"save_enabled":"yes"})", "expected a boolean"},
      {"an invalid UTF-8 byte", "{\"save_dir\":\"/srv/\xFF\"}", "UTF-8"},
      {"more than 1 MiB", R"({"save_dir":"/srv/shots","pad":")" + std::string(1 << 20, 'x') + "\"}", "1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clearing the folder also removes the copy kept for the case before, so that each case starts
    // numbering at `.bad-1` again.
    fs::remove_all(file().parent_path(), ec);
    write_text(file(), c.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(), defaults());
    const std::string said = testing::internal::GetCapturedStderr();
    const fs::path kept = file().string() + ".bad-1";
    EXPECT_EQ(read_text(kept), c.text) << "the old bytes are kept";
    EXPECT_EQ(read_text(file()), c.text) << "the file itself stays as it was";
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(kept.string()), std::string::npos) << said;
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
  }
}

// Start-up reads the file twice: the second reading keeps no second copy.
// An earlier copy is never replaced, and only a few are kept.
TEST_F(SettingsFile, KeptCopiesAreNeverReplacedAndOnlyAFewAreKept) {
  // Valid JSON with a number where a string belongs, so it is refused; the number makes each text
  // different and shows which copy holds which file.
  auto bad = [](int n) { return "{\"shortcut\":" + std::to_string(n) + "}"; };
  auto kept = [&](int n) { return fs::path(file().string() + ".bad-" + std::to_string(n)); };
  for (int n = 1; n <= 5; ++n) {
    write_text(file(), bad(n));
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(), defaults());
    // The bytes are already kept by the first load, so no further copy may appear. If one did, the
    // text of round 2 would land in `.bad-3` and the checks below would fail.
    EXPECT_EQ(load(), defaults());
    (void)testing::internal::GetCapturedStderr();
  }
  std::set<std::string> expected;
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(read_text(kept(n)), bad(n)) << n;
    expected.insert(kept(n).filename().string());
  }
  EXPECT_EQ(others_beside(file()), expected);

  // All five places are taken, so the sixth text is not copied. The load still gives the defaults,
  // and its single line has to say that nothing was kept.
  write_text(file(), bad(6));
  testing::internal::CaptureStderr();
  EXPECT_EQ(load(), defaults());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(others_beside(file()), expected) << "no sixth copy";
  EXPECT_EQ(read_text(kept(1)), bad(1));
  EXPECT_NE(said.find("not kept"), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

  // A valid file or none: nothing is said, nothing kept.
  for (std::string text : {R"({"show_toast":false})", ""}) {
    std::error_code ec;
    fs::remove(file(), ec);
    if (!text.empty()) write_text(file(), text);
    testing::internal::CaptureStderr();
    (void)load();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(others_beside(file()), expected);
  }
}

// No writer leaves a file that the next start would refuse to read.
TEST_F(SettingsFile, ARecordTooLargeToReadBackIsNotWritten) {
  ASSERT_TRUE(write_settings_file(file(), defaults()));
  const std::string before = read_text(file());
  Settings huge = defaults();
  // 2 << 20 is 2 MiB for this one field, twice what a load accepts. The refusal must come before
  // the existing file is touched.
  huge.filename_pattern = std::string(2 << 20, 'p');
  auto r = write_settings_file(file(), huge);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too large"), std::string::npos) << r.error();
  EXPECT_EQ(read_text(file()), before);
  EXPECT_TRUE(others_beside(file()).empty());
}

// Whatever stands at the settings path, start-up neither hangs nor crashes:
// only a small regular file is read. A save writes through links and refuses
// what it must not replace.
TEST_F(SettingsFile, WhatLoadsAndWhatASaveDoesForEachKindOfPath) {
  // The target of the link cases. It lies in a sibling folder, so the tests can see that a save
  // lands there and leaves no temporary file behind.
  const fs::path elsewhere = folder_.path() / "dotfiles" / "korvendal.json";
  const std::string valid = R"({"show_toast":false})";
  Settings toast_off = defaults();
  toast_off.show_toast = false;
  Settings saved = defaults();
  saved.skipped_version = "9.9.9";

  struct Case {
    const char* name;
    std::function<void()> make;
    bool loads_file;              // else the defaults
    // An empty string stands for a message that begins with the settings path itself. That path is
    // known only at run time, so the check below puts it together.
    const char* save_error;       // nullptr: the save succeeds
    std::function<void()> after;  // what must hold after the save
  };
  // The first two would hang a careless reader: /dev/zero has no end, and opening a FIFO for
  // reading blocks until a writer comes. A link must stay a link after a save, with its target
  // rewritten or, for the relative link, created.
  const Case cases[] = {
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); }, false,
       "/dev/zero is not a regular file",
       [&] {
         EXPECT_TRUE(fs::is_symlink(file()));
         EXPECT_TRUE(fs::is_character_file("/dev/zero"));
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, false, "",
       [&] { EXPECT_TRUE(fs::is_fifo(file())); }},
      {"a folder", [&] { fs::create_directory(file()); }, false, "", [&] { EXPECT_TRUE(fs::is_directory(file())); }},
      {"a 2 MB file", [&] { write_text(file(), R"({"show_toast":false,"pad":")" + std::string(2 << 20, 'x') + "\"}"); },
       false, nullptr, [&] { EXPECT_EQ(read_text(file()), settings_to_file_text(saved)); }},
      {"a link to a file in another folder",
       [&] {
         write_text(elsewhere, valid);
         fs::create_symlink(elsewhere, file());
       },
       true, nullptr,
       [&] {
         EXPECT_TRUE(fs::is_symlink(file()));
         EXPECT_EQ(read_text(elsewhere), settings_to_file_text(saved));
         EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.parent_path()), fs::directory_iterator()), 1);
       }},
      {"a relative link to a file not made yet", [&] { fs::create_symlink("../dotfiles/later.json", file()); }, false,
       nullptr,
       [&] {
         EXPECT_TRUE(fs::is_symlink(file()));
         EXPECT_EQ(read_text(elsewhere.parent_path() / "later.json"), settings_to_file_text(saved));
       }},
      {"a link loop", [&] { fs::create_symlink("settings.json", file()); }, false,
       "Too many levels of symbolic links (os error 40)", [&] { EXPECT_TRUE(fs::is_symlink(file())); }},
      {"a 0444 file",
       [&] {
         // Replacing a file by renaming another over it needs write permission on the folder only.
         // To refuse here, a save has to consider the mode of the file itself, and the case
         // expects that for root as well.
         write_text(file(), valid);
         fs::permissions(file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       true, "Permission denied (os error 13)",
       [&] {
         EXPECT_EQ(read_text(file()), valid);
         EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
                   fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       }},
      {"a 0200 file of ours",
       [&] {
         // Mode 0200 lets the owner write but not read. Root can read it all the same, hence the
         // expected load depends on the effective user. The save must add the read bit, giving
         // 0600, or the next load would fail again.
         write_text(file(), valid);
         fs::permissions(file(), fs::perms::owner_write);
       },
       ::geteuid() == 0, nullptr,
       [&] {
         EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
             << "its owner can read the new file back";
         EXPECT_EQ(load(), saved);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Starts each case from an empty folder. Links are removed as links, without following them,
    // so /dev/zero is not affected.
    fs::remove_all(folder_.path(), ec);
    fs::create_directories(file().parent_path());
    fs::create_directories(elsewhere.parent_path());
    c.make();
    // Loading comes before saving because the save may replace what the case has set up.
    EXPECT_EQ(load(), c.loads_file ? toast_off : defaults());
    auto r = write_settings_file(file(), saved);
    if (!c.save_error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_FALSE(r);
      if (!r) {
        // Tests the first character: a message that is not empty is compared as it stands, an
        // empty one is replaced by the text built from the path.
        EXPECT_EQ(r.error(), *c.save_error ? std::string(c.save_error) : file().string() + " is not a regular file");
      }
    }
    c.after();
    // Only temporary names are forbidden here, since the load may have kept a `.bad-` copy of a
    // file it could not use.
    for (const auto& name : others_beside(file()))
      EXPECT_FALSE(name.starts_with(".settings.json.tmp-")) << "no temporary file is left beside it: " << name;
  }
}

// A 0000 settings file of a user who is not root: nothing can be read, so a
// save must not claim success and must not leave a file the next start
// cannot read.
TEST_F(SettingsFile, UnreadableFileOfAnOrdinaryUserIsNeverReplacedBlindly) {
  // Root passes permission checks, so a test run as root needs a second user to act as. Otherwise
  // the ids stay those of the caller, and the chown calls below change nothing.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  std::string made_user;
  if (uid == 0) {
    // The process id in the name keeps test processes that run at the same time from asking for
    // the same user.
    made_user = "kvtest" + std::to_string(::getpid());
    std::string add = "useradd --no-create-home --shell /usr/sbin/nologin " + made_user + " >/dev/null 2>&1";
    if (std::system(add.c_str()) != 0) GTEST_SKIP() << "no second user can be made on this machine";
    passwd* pw = ::getpwnam(made_user.c_str());
    if (!pw) GTEST_SKIP() << "the new user is not known";
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  // Removes the account when the test function is left, also after a failed assertion. An empty
  // name means that no user was made.
  struct RemoveUser {
    std::string name;
    ~RemoveUser() {
      if (!name.empty()) (void)std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
    }
  } remove_user{made_user};

  write_text(file(), R"({"show_toast":false})");
  // The other user must be able to pass through the scratch folder and, as the owner of the inner
  // one, create files there. The mode of the file is cleared last, once its text and owner are
  // set.
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(file().parent_path().c_str(), uid, gid), 0);
  ASSERT_EQ(::chown(file().c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(file().c_str(), 0), 0);
  fs::path fresh = file().parent_path() / "fresh.json";

  // The user's side runs in a child, so the test keeps its own identity.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code and leaves by _exit, which skips destructors. A normal
  // return would delete the scratch folder and the user while the parent still needs them, and
  // would go on running the test program twice.
  if (child == 0) {
    // The group has to change first: once the user id is no longer root, the process may not
    // switch groups any more.
    if (::getuid() == 0 && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(10);
    if (!(load() == defaults())) ::_exit(11);
    // The folder is writable for this user, so putting a new file in place would work. The save
    // must fail anyway, because the old content cannot be read.
    auto r = write_settings_file(file(), defaults());
    if (r || r.error() != "Permission denied (os error 13)") ::_exit(12);
    ::umask(0777);  // even a mask that takes every bit
    // With this mask a file made with any mode ends up as 0000 unless its bits are set explicitly
    // afterwards. The second write and the load prove that the owner got read and write access.
    if (!write_settings_file(fresh, defaults())) ::_exit(13);
    Settings changed = defaults();
    changed.show_toast = false;
    if (!write_settings_file(fresh, changed) || !(load_settings(fresh, env_) == changed)) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 identity, 11 load, 12 refusal, 13-14 a file its owner reads back";
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The refused save changed neither the mode nor, as the next check shows, the text. The parent
  // can read the text only if it is root or if read_text copes with mode 0000.
  EXPECT_EQ(st.st_mode & 07777, 0u);
  EXPECT_EQ(read_text(file()), R"({"show_toast":false})");
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
}

// kill -9 in the middle of saves leaves temporary files; the next start
// removes them, but never one whose writer still runs.
TEST_F(SettingsFile, StartRemovesTemporaryFilesOfKilledSaves) {
  Settings big = defaults();
  // 1048576 - 4096 = 1044480 characters, which leaves 4096 bytes of the 1 MiB limit for the other
  // fields.
  big.skipped_version = std::string((1 << 20) - 4096, 'v');  // a slow write, still one that reads back
  fs::create_directories(file().parent_path());
  auto temporaries = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(file().parent_path()))
      n += e.path().filename().string().starts_with(".settings.json.tmp-");
    return n;
  };
  // A kill can land just after a save has finished and leave nothing behind, so rounds repeat
  // until three temporary files remain, 40 at most.
  for (int round = 0; round < 40 && temporaries() < 3; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves without end, so only the kill stops it. SIGKILL cannot be handled, hence the writer
      // gets no chance to remove its temporary file.
      for (;;) (void)write_settings_file(file(), big);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Files from earlier rounds are still there, so a change in the count and not mere presence
    // shows that a save is under way. The deadline stops the wait if no save ever gets that far.
    int before = temporaries();
    while (temporaries() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_GT(temporaries(), 0) << "no save was caught half-way";

  // One of a writer that still runs (our parent stands in for it), and names that are not ours.
  const fs::path live = file().parent_path() / (".settings.json.tmp-" + std::to_string(::getppid()) + "-0");
  write_text(live, "in progress");
  // The first name has no process id after the prefix, the second belongs to another file name. A
  // clean-up that matched loosely would delete them.
  write_text(file().parent_path() / ".settings.json.tmp-notes", "keep");
  write_text(file().parent_path() / ".other.json.tmp-1-1", "keep");

  (void)load();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(file().parent_path())) left.insert(e.path().filename().string());
  // Whether this file exists depends on a save having finished before its kill, so it is left out
  // of the comparison.
  left.erase("settings.json");
  EXPECT_EQ(left, (std::set<std::string>{live.filename().string(), ".settings.json.tmp-notes", ".other.json.tmp-1-1"}));
}

// A file-size limit makes the kernel refuse the write part-way through, as a
// full disk would; the limit binds root too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process when a write crosses the limit. Ignoring it makes the
    // write fail with EFBIG instead, which the caller can report.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    // Only the soft limit is lowered. A process without privileges may raise it again up to the
    // hard limit, which the destructor relies on.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Restores the limit before the handler, so that the signal is still ignored for as long as the
  // small limit applies.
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
  Status r;
  {
    // The limit of 40 bytes is shorter than the settings text, so the write starts and then fails
    // part-way. It binds each file this process writes, so the block ends before the checks, and
    // the result is declared outside it.
    FileSizeLimit limit(40);
    r = write_settings_file(file(), next);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(read_text(file()), old_text);
  // The failed save had autostart switched on; loading must still give the older record.
  EXPECT_EQ(load(), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1)
      << "the partial temporary file is removed";
}

}  // namespace
}  // namespace kv::state
