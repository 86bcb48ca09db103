/*
 * Builds folders with chosen modes, types and owners under a temporary folder and checks which of
 * them is accepted as private. check_private_folder judges one path, private_temp_folder makes or
 * finds the per-user folder, and private_runtime_folder tries the runtime folder, then that
 * per-user folder, then the user's own one. Paths and environment are redirected, so the real
 * runtime folder stays out of it. Cases that need a second user run only as root.
 */
#include "platform/private_runtime_folder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/unit/platform/env_override.h"
#include "tests/unit/platform/temp_folder.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

TEST(PrivateRuntimeFolder, AcceptsOnlyARealFolderOfThisUserAlone) {
  test::TempFolder temp;
  const fs::path own = temp.path() / "own", open = temp.path() / "open", link = temp.path() / "link",
                 file = temp.path() / "file";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // Set by chmod because the umask may take bits from mkdir's mode. Access for the group alone is
  // enough to be refused.
  ASSERT_EQ(chmod(open.c_str(), 0750), 0);
  // The link leads to a folder that is accepted by itself, so only being a link can refuse it.
  fs::create_directory_symlink(own, link);
  std::ofstream(file) << "x";
  // The file has no group or other bits, which leaves its type as the reason.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);

  EXPECT_TRUE(check_private_folder(own));
  for (const fs::path& p : {open, link, file}) {
    auto checked = check_private_folder(p);
    ASSERT_FALSE(checked) << p;
    EXPECT_EQ(checked.error(), "the folder " + p.string() + " is not private to this user");
  }
  // A missing folder gives the system's own error, not the text about privacy.
  EXPECT_EQ(check_private_folder(temp.path() / "missing").error(), "No such file or directory (os error 2)");

  // Only root can give a folder away. The mode stays 0700, so the owner alone decides.
  if (geteuid() == 0) {  // a folder of another user
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(check_private_folder(own));
  }
}

TEST(PrivateRuntimeFolder, MakesAPerUserFolderAndRefusesOneMadeByOthers) {
  test::TempFolder temp;
  const fs::path expected = temp.path() / ("korvendal-" + std::to_string(geteuid()));
  auto made = private_temp_folder(temp.path().string());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, expected.string());
  // Exactly 0700: the owner has every right and nobody else has one.
  EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(private_temp_folder(temp.path().string()), made);  // found again

  // Someone prepared the name with a folder others can reach.
  ASSERT_EQ(chmod(expected.c_str(), 0777), 0);
  // This function refuses an open folder and does not repair it; falling back to another place is
  // left to private_runtime_folder.
  EXPECT_FALSE(private_temp_folder(temp.path().string()));
}

TEST(PrivateRuntimeFolder, TheSocketGoesIntoTheRuntimeFolderWhenThereIsOne) {
  test::TempFolder temp;
  // Declared after temp and so destroyed first: the variable is restored while the folder object
  // still exists.
  test::EnvOverride runtime("XDG_RUNTIME_DIR", temp.path().string());
  EXPECT_EQ(single_instance_socket_location("dev_korvendal_capture_si.sock"),
            (temp.path() / "dev_korvendal_capture_si.sock").string());
}

// What another user may have prepared is passed over for a folder of our own, never used, never left unguarded.
TEST(PrivateRuntimeFolder, AFolderThatCannotBeTrustedFallsBackToOneMadePrivate) {
  // What is put in the way before the call: an open runtime folder, or one of three things under
  // the per-user name in tmp.
  enum class Plant { None, OpenRuntime, OpenFolder, Link, File };
  struct Case {
    const char* name;
    Plant plant;
    bool with_runtime;
    // A word rather than a path, because the paths exist only once the loop has made its temporary
    // folder.
    const char* expected;  // "runtime", "temp" or "own"
  } cases[] = {
      {"a private runtime folder", Plant::None, true, "runtime"},
      {"a runtime folder of mode 0755", Plant::OpenRuntime, true, "temp"},
      {"no runtime folder", Plant::None, false, "temp"},
      {"a 0777 folder in its place in /tmp", Plant::OpenFolder, false, "own"},
      {"a link in its place in /tmp", Plant::Link, false, "own"},
      {"a file in its place in /tmp", Plant::File, false, "own"},
      {"an open runtime folder and a 0777 folder in /tmp", Plant::OpenFolder, true, "own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder temp;
    const fs::path runtime = temp.path() / "run", tmp = temp.path() / "tmp", elsewhere = temp.path() / "elsewhere";
    const fs::path in_tmp = tmp / ("korvendal-" + std::to_string(geteuid()));
    // Only "home" is made below, so the fallback has to create the three levels under it.
    const fs::path own = temp.path() / "home/.cache/korvendal/run";
    for (const fs::path& p : {runtime, tmp, elsewhere, temp.path() / "home"}) ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    // The mode of a usual /tmp: open to all, with the sticky bit.
    ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
    // The last case plants a folder in tmp and also has a runtime folder. That one must be opened
    // up too, or it would be chosen first and the fallback never reached.
    if (c.plant == Plant::OpenRuntime || (c.with_runtime && c.plant != Plant::None)) {
      ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
    }
    if (c.plant == Plant::OpenFolder) {
      ASSERT_EQ(mkdir(in_tmp.c_str(), 0700), 0);
      ASSERT_EQ(chmod(in_tmp.c_str(), 0777), 0);
    }
    if (c.plant == Plant::Link) fs::create_directory_symlink(elsewhere, in_tmp);  // even to a private folder
    if (c.plant == Plant::File) std::ofstream(in_tmp) << "x";

    RuntimeFolderPlaces places{c.with_runtime ? runtime.string() : "", tmp.string(), own.string()};
    auto folder = private_runtime_folder(places);
    ASSERT_TRUE(folder) << folder.error();
    const std::string expected = std::string(c.expected) == "runtime" ? runtime.string()
                                 : std::string(c.expected) == "temp"  ? in_tmp.string()
                                                                      : own.string();
    EXPECT_EQ(*folder, expected);
    EXPECT_TRUE(check_private_folder(*folder));         // 0700, ours, not a link
    EXPECT_EQ(private_runtime_folder(places), folder);  // the next launch finds the same one
    // The planted folder must be passed over as it is: still 0777, not tightened and then used.
    if (c.plant == Plant::OpenFolder) {
      EXPECT_EQ(fs::status(in_tmp).permissions() & fs::perms::all, fs::perms::all);
    }
  }
}

// The folder in /tmp made by a real other user, as on a shared machine.
TEST(PrivateRuntimeFolder, AFolderPlantedByAnotherUserIsPassedOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user";
  const char* user = "kvplanter";
  // The lookup comes first, so useradd runs only when the user does not exist yet.
  if (!getpwnam(user) && std::system("useradd --system --no-create-home kvplanter >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "useradd is not available here";
  const passwd* planter = getpwnam(user);
  if (!planter) GTEST_SKIP() << "the other user could not be made";
  // Copied out at once, because getpwnam may reuse its record on a later call.
  const uid_t other_uid = planter->pw_uid;
  const gid_t other_gid = planter->pw_gid;

  test::TempFolder temp;
  const fs::path tmp = temp.path() / "tmp", own = temp.path() / "cache/korvendal/run";
  const std::string in_tmp = (tmp / ("korvendal-" + std::to_string(geteuid()))).string();
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
  // The other user has to pass through this folder to reach tmp.
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  // A child does the planting because giving up root cannot be undone, and the test still needs
  // it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // only plain system calls after fork
    // The group goes first: after setuid the process no longer has the right to change it.
    if (setgid(other_gid) != 0 || setuid(other_uid) != 0) _exit(3);
    // The chmod is needed as well, since the umask may narrow the mode given to mkdir.
    if (mkdir(in_tmp.c_str(), 0777) != 0 || chmod(in_tmp.c_str(), 0777) != 0) _exit(2);
    // _exit skips exit handlers and destructors, so the child cannot clean up what the parent
    // still uses.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not plant the folder";
  struct stat st {};
  // lstat does not follow links, so this proves that the entry itself belongs to the other user
  // before the result is judged.
  ASSERT_EQ(lstat(in_tmp.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, other_uid);

  auto folder = private_runtime_folder({"", tmp.string(), own.string()});
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, own.string());
  EXPECT_TRUE(check_private_folder(*folder));
}

}  // namespace
}  // namespace kv::platform
