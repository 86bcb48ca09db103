#include "updates/package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "unit/state/settings_test_support.h"

namespace kv::updates {
namespace {

namespace fs = std::filesystem;
using app::test::read_text;
using app::test::ScratchFolder;
using app::test::write_text;

struct Entry {
  std::string path;
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO
  std::string data;          // file content, or a symlink's target
  std::string hardlink;      // a hard link to this archive path
  unsigned mode = 0644;
};

Entry file(std::string path, std::string data, unsigned mode = 0644) {
  return {std::move(path), AE_IFREG, std::move(data), "", mode};
}
Entry dir(std::string path) {
  return {std::move(path), AE_IFDIR, "", "", 0755};
}
Entry symlink(std::string path, std::string target) {
  return {std::move(path), AE_IFLNK, std::move(target), "", 0777};
}
Entry hardlink(std::string path, std::string target) {
  return {std::move(path), AE_IFREG, "", std::move(target), 0644};
}
Entry special(std::string path, unsigned type) {
  return {std::move(path), type, "", "", 0644};
}

// A gzip tar of the entries, in order, written as given (no clean-up of paths).
std::string make_tgz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return la_ssize_t(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.data.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    bool has_data = e.type == AE_IFREG && e.hardlink.empty();
    archive_entry_set_size(entry, has_data ? la_int64_t(e.data.size()) : 0);
    archive_write_header(a, entry);
    if (has_data) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<Entry> good_folder(const std::string& top = "korvendal", const std::string& version = "new") {
  return {dir(top + "/"),
          dir(top + "/bin/"),
          file(top + "/bin/korvendal", "#!/bin/sh\necho " + version + "\n", 0755),
          file(top + "/korvendal.desktop", "[Desktop Entry]\n"),
          file(top + "/share/icons/32x32.png", "png"),
          symlink(top + "/bin/kv", "korvendal"),
          symlink(top + "/share/icon", "../share/icons/32x32.png"),
          hardlink(top + "/share/again.png", top + "/share/icons/32x32.png")};
}

// Every path below `root`, to see that nothing was written.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PackageInstall, AGoodPackageUnpacksWholeWithItsLinks) {
  ScratchFolder scratch;
  fs::create_directory(scratch.path() / "into");
  auto folder = unpack_package(make_tgz(good_folder()), scratch.path() / "into");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, scratch.path() / "into" / "korvendal");
  EXPECT_EQ(read_text(*folder / "bin" / "korvendal"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(fs::read_symlink(*folder / "bin" / "kv"), "korvendal");
  EXPECT_EQ(read_text(*folder / "share" / "icon"), "png");
  EXPECT_EQ(fs::hard_link_count(*folder / "share" / "again.png"), 2u);
  EXPECT_TRUE(fs::status(*folder / "bin" / "korvendal").permissions() == fs::perms(0755));
}

TEST(PackageInstall, HostileEntriesAreRefusedBeforeAnythingIsWritten) {
  auto with = [](std::vector<Entry> extra) {
    auto entries = good_folder();
    entries.insert(entries.begin() + 3, extra.begin(), extra.end());  // after the program, before the rest
    return entries;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* error;
  };
  const Case cases[] = {
      {"a parent step", with({file("korvendal/../evil", "x")}), "leaves its folder"},
      {"a leading parent step", with({file("../evil", "x")}), "leaves its folder"},
      {"an absolute path", with({file("/tmp/kv-evil", "x")}), "absolute path"},
      {"a symlink pointing out", with({symlink("korvendal/out", "../../etc")}), "link pointing out"},
      {"a symlink to an absolute path", with({symlink("korvendal/passwd", "/etc/passwd")}), "link pointing out"},
      {"a symlink to the folder's parent", with({symlink("korvendal/up", "..")}), "link pointing out"},
      {"a link out through another link",
       with({dir("korvendal/sub/"), symlink("korvendal/sub/up", ".."), symlink("korvendal/e", "sub/up/../..")}),
       "link pointing out"},
      {"a file written through a link", with({symlink("korvendal/l", "bin"), file("korvendal/l/x", "x")}),
       "link pointing out"},
      {"a hard link out", with({hardlink("korvendal/shadow", "etc/shadow")}), "hard link pointing out"},
      {"a hard link up", with({hardlink("korvendal/shadow", "../shadow")}), "leaves its folder"},
      {"a device file", with({special("korvendal/null", AE_IFCHR)}), "device"},
      {"a fifo", with({special("korvendal/pipe", AE_IFIFO)}), "device"},
      {"two top folders", with({dir("other/"), file("other/x", "x")}), "more than one top folder"},
      {"a file beside the folder", with({file("README", "x")}), "more than one top folder"},
      {"a lone file", {file("korvendal", "x")}, "outside its folder"},
      {"no program", {dir("korvendal/"), file("korvendal/x", "x")}, "no program"},
      {"not an archive", {}, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    fs::create_directories(scratch.path() / "beside" / "into");
    auto r = unpack_package(make_tgz(c.entries), scratch.path() / "beside" / "into");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    if (std::string(c.name) != "no program") {
      EXPECT_EQ(listing(scratch.path()), (std::vector<std::string>{"beside", "beside/into"}));
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/kv-evil"));
  EXPECT_FALSE(unpack_package("not a tar at all", fs::temp_directory_path()));
}

struct InstalledCopy {
  InstalledCopy() {
    folder = scratch.path() / "apps" / "korvendal";
    write_text(folder / "bin" / "korvendal", "old program");
    write_text(folder / "korvendal.desktop", "[Desktop Entry]\n");
    write_text(folder / "settings-are-elsewhere", "old");
  }
  ScratchFolder scratch;
  fs::path folder;
};

TEST(PackageInstall, TheInstallSwapsTheWholeFolderAndLeavesNothingBehind) {
  InstalledCopy copy;
  auto before = fs::last_write_time(copy.folder);
  auto done = install_package(make_tgz(good_folder("korvendal-0.4.0")), copy.folder);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(copy.folder / "bin" / "korvendal"), "#!/bin/sh\necho new\n");
  EXPECT_FALSE(fs::exists(copy.folder / "settings-are-elsewhere"));  // the old folder is gone whole
  EXPECT_EQ(listing(copy.scratch.path() / "apps").front(), "korvendal");
  for (auto& e : fs::directory_iterator(copy.scratch.path() / "apps"))
    EXPECT_EQ(e.path().filename(), "korvendal");  // no temporary folder left
  EXPECT_GE(fs::last_write_time(copy.folder), before);

  // A refused package leaves the installed folder as it was.
  auto refused = install_package(make_tgz({file("../x", "x")}), copy.folder);
  EXPECT_FALSE(refused);
  EXPECT_EQ(read_text(copy.folder / "bin" / "korvendal"), "#!/bin/sh\necho new\n");
  for (auto& e : fs::directory_iterator(copy.scratch.path() / "apps")) EXPECT_EQ(e.path().filename(), "korvendal");
}

TEST(PackageInstall, SwapExchangesBothFolders) {
  ScratchFolder scratch;
  write_text(scratch.path() / "a" / "f", "a");
  write_text(scratch.path() / "b" / "f", "b");
  ASSERT_TRUE(swap_folders(scratch.path() / "a", scratch.path() / "b"));
  EXPECT_EQ(read_text(scratch.path() / "a" / "f"), "b");
  EXPECT_EQ(read_text(scratch.path() / "b" / "f"), "a");
  int err = 0;
  EXPECT_FALSE(swap_folders(scratch.path() / "a", scratch.path() / "missing", &err));
  EXPECT_EQ(err, ENOENT);
}

TEST(PackageInstall, OnlyAnInstalledFolderCanReplaceItself) {
  InstalledCopy copy;
  auto found = installed_folder(copy.folder / "bin" / "korvendal");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, copy.folder);
  for (fs::path exe : {fs::path("/usr/bin/korvendal"), copy.scratch.path() / "build" / "korvendal",
                       copy.folder / "korvendal", fs::path("/bin/korvendal")}) {
    auto r = installed_folder(exe);
    ASSERT_FALSE(r) << exe;
    EXPECT_EQ(r.error(), kNotInstalledText);
  }
}

TEST(PackageInstall, TheElevatedCommandTakesPathsAsArgumentsOnly) {
  ScratchFolder scratch;
  fs::path installed = scratch.path() / "it's \"installed\" $(touch pwned)";
  fs::path fresh = scratch.path() / "new; touch pwned2";
  write_text(installed / "f", "old");
  write_text(fresh / "f", "new");
  auto argv = elevated_replace_command("/usr/bin/pkexec", installed, fresh);
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[0], "/usr/bin/pkexec");
  EXPECT_EQ(argv[5], installed.string());
  EXPECT_EQ(argv[6], fresh.string());
  EXPECT_EQ(argv[3].find(scratch.path().string()), std::string::npos);  // never in the script's text

  // The same command without the elevation: it swaps and runs nothing named in the paths.
  ASSERT_TRUE(run_command(elevated_replace_command("", installed, fresh)));
  EXPECT_EQ(read_text(installed / "f"), "new");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(listing(scratch.path()),
            (std::vector<std::string>{installed.filename().string(), installed.filename().string() + "/f"}));
  // A failed move puts the old folder back.
  EXPECT_FALSE(run_command(elevated_replace_command("", installed, scratch.path() / "missing")));
  EXPECT_EQ(read_text(installed / "f"), "new");
}

}  // namespace
}  // namespace kv::updates
