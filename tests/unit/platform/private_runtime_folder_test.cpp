#include "platform/private_runtime_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  ASSERT_EQ(chmod(open.c_str(), 0750), 0);
  fs::create_directory_symlink(own, link);
  std::ofstream(file) << "x";
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);

  EXPECT_TRUE(check_private_folder(own));
  for (const fs::path& p : {open, link, file}) {
    auto checked = check_private_folder(p);
    ASSERT_FALSE(checked) << p;
    EXPECT_EQ(checked.error(), "the folder " + p.string() + " is not private to this user");
  }
  EXPECT_EQ(check_private_folder(temp.path() / "missing").error(), "No such file or directory (os error 2)");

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
  EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(private_temp_folder(temp.path().string()), made);  // found again

  // Someone prepared the name with a folder others can reach.
  ASSERT_EQ(chmod(expected.c_str(), 0777), 0);
  EXPECT_FALSE(private_temp_folder(temp.path().string()));
}

TEST(PrivateRuntimeFolder, TheSocketGoesIntoTheRuntimeFolderWhenThereIsOne) {
  test::TempFolder temp;
  test::EnvOverride runtime("XDG_RUNTIME_DIR", temp.path().string());
  EXPECT_EQ(single_instance_socket_location("dev.korvendal.capture"),
            (temp.path() / "dev_korvendal_capture_si.sock").string());

  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  EXPECT_FALSE(single_instance_socket_location("dev.korvendal.capture"));
}

}  // namespace
}  // namespace kv::platform
