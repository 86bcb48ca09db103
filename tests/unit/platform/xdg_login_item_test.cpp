/*
 * Exercises the login item on real files: enabling writes a desktop entry into the autostart
 * folder, disabling removes it, and the enabled state is read back from what is there. The fixture
 * points XDG_CONFIG_HOME into a temporary folder, so each test starts without an entry. Some tests
 * place files or folders there by hand to bring about a hidden entry or a system error.
 */
#include "platform/xdg_login_item.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/desktop_entry.h"
#include "tests/unit/platform/env_override.h"
#include "tests/unit/platform/temp_folder.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using test::EnvOverride;
using test::TempFolder;

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a failed
// text comparison.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Success gives an empty string, so a call that wrongly succeeds fails the comparison with the
// expected message. A result that holds false still counts as success.
template <typename R>
std::string error_of(const R& r) {
  return r ? "" : r.error();
}

class XdgLoginItemTest : public ::testing::Test {
 protected:
  fs::path autostart() const { return root / "config" / "autostart"; }
  fs::path entry() const { return autostart() / "dev.korvendal.capture.desktop"; }

  // The order of these members matters: root needs temp, and config needs root. Destruction runs
  // backwards, so the override goes before the folder is removed.
  TempFolder temp;
  const fs::path root = temp.path();
  EnvOverride config{"XDG_CONFIG_HOME", (root / "config").string()};
  XdgLoginItem item{"dev.korvendal.capture", "/opt/Korvendal App/korvendal", {"--autostart"}};
};

TEST_F(XdgLoginItemTest, EnableWritesTheEntryAndDisableRemovesIt) {
  // Compared with false instead of using EXPECT_FALSE, which an error would also satisfy.
  EXPECT_EQ(item.is_enabled(), false);
  ASSERT_TRUE(item.enable());
  EXPECT_EQ(read_text(entry()),
            "[Desktop Entry]\nType=Application\nName=Korvendal\n"
            "Exec=\"/opt/Korvendal App/korvendal\" --autostart\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(item.is_enabled(), true);
  // Created folders are the user's own, and no temporary file is left behind.
  EXPECT_EQ(fs::status(autostart()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart()), fs::directory_iterator()), 1);

  ASSERT_TRUE(item.enable());  // again: the same single entry
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart()), fs::directory_iterator()), 1);

  ASSERT_TRUE(item.disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(item.is_enabled(), false);
  EXPECT_TRUE(item.disable());  // nothing left to remove
}

TEST_F(XdgLoginItemTest, AHiddenEntryIsNotEnabledUntilEnabledAgain) {
  fs::create_directories(autostart());
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // is_enabled() looks.
  std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nExec=/x --autostart\nHidden=true\n";
  EXPECT_EQ(item.is_enabled(), false);
  ASSERT_TRUE(item.enable());
  EXPECT_EQ(item.is_enabled(), true);
}

TEST_F(XdgLoginItemTest, FallsBackToTheHomeFolderWhenTheConfigHomeIsUnsetOrRelative) {
  EnvOverride home("HOME", root.string());
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("relative/cfg")}) {
    // The item was built before this override, so the check passes only if entry_path() looks at
    // the environment when called.
    EnvOverride xdg("XDG_CONFIG_HOME", value);
    EXPECT_EQ(item.entry_path(), (root / ".config/autostart/dev.korvendal.capture.desktop").string());
  }
}

TEST_F(XdgLoginItemTest, ReportsFileSystemFailuresWithTheSystemsText) {
  // Only the parent is created, leaving the name autostart free for a plain file that blocks the
  // folder.
  fs::create_directories(autostart().parent_path());
  std::ofstream(autostart()) << "not a folder";
  EXPECT_EQ(error_of(item.enable()), "Not a directory (os error 20)");
  EXPECT_EQ(error_of(item.is_enabled()), "Not a directory (os error 20)");

  fs::remove(autostart());
  fs::create_directories(entry());  // a folder where the entry should be
  EXPECT_EQ(error_of(item.is_enabled()), "Is a directory (os error 21)");
  EXPECT_EQ(error_of(item.disable()), "Is a directory (os error 21)");
  EXPECT_EQ(error_of(item.enable()), "Is a directory (os error 21)");
  // The one item counted is the folder at the entry's path, so the failed enable() left no
  // temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart()), fs::directory_iterator()), 1);
}

TEST_F(XdgLoginItemTest, ThisProgramIsStartedByItsAbsolutePath) {
  auto self = XdgLoginItem::for_this_program("dev.korvendal.capture", {"--autostart"});
  ASSERT_TRUE(self) << self.error();
  ASSERT_TRUE(self->enable());
  const std::string exe = fs::canonical("/proc/self/exe").string();
  // The newlines on both sides make the match cover the whole Exec line, not just part of it.
  EXPECT_NE(read_text(entry()).find("\nExec=" + quote_exec_argument(exe) + " --autostart\n"), std::string::npos);
}

}  // namespace
}  // namespace kv::platform
