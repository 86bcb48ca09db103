/*
 * Builds gzip tars in memory from lists of entries and runs them through checking, unpacking and
 * installing on real scratch folders, then compares what stands on disk. The entry helpers feed
 * make_tgz, whose bytes go to unpack_package, check_package or install_package. InstalledCopy
 * supplies an old installation to replace, and Leftovers surrounds it with the remains of other
 * installs. The step callback of the install options lets tests record the order of flushes and
 * swaps, or stop a forked child at a chosen point. Tests that fork leave the child through _exit,
 * so that only the parent goes on with the test.
 */
#include "updates/package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "unit/state/settings_test_support.h"

namespace kv::updates {
namespace {

namespace fs = std::filesystem;
using state::test::read_text;
using state::test::ScratchFolder;
using state::test::write_text;

// The helpers below fill this by position, so a new or moved field changes what their braces mean.
struct Entry {
  std::string path;
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO
  std::string data;          // file content, or a symlink's target
  std::string hardlink;      // a hard link to this archive path
  unsigned mode = 0644;
  std::uint64_t sparse_size = 0;  // a sparse file of this size holding `data` at its start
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
// The type stays a regular file; the non-empty `hardlink` is what makes it a link. The target is a
// path from the archive's root, unlike a symlink's, which starts at the link's own folder.
Entry hardlink(std::string path, std::string target) {
  return {std::move(path), AE_IFREG, "", std::move(target), 0644};
}
Entry special(std::string path, unsigned type) {
  return {std::move(path), type, "", "", 0644};
}
// Only 4096 bytes are stored whatever `size` says, so a huge file costs the test next to nothing
// to build.
Entry sparse(std::string path, std::uint64_t size) {
  return {std::move(path), AE_IFREG, std::string(4096, 'x'), "", 0644, size};
}

// A gzip tar of the entries, in order, written as given (no clean-up of paths).
std::string make_tgz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The callback appends each compressed block to `out` through the user pointer, and returning
  // the full count tells libarchive that all of it was taken.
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
    // Links, folders and devices carry no content, so their size must be 0 and no data may follow
    // the header.
    bool has_data = e.type == AE_IFREG && e.hardlink.empty();
    archive_entry_set_size(entry, has_data ? la_int64_t(e.data.size()) : 0);
    // The header declares the full size, while the sparse map lists only the bytes at the start as
    // data; the rest is a hole.
    if (e.sparse_size) {
      archive_entry_set_size(entry, la_int64_t(e.sparse_size));
      archive_entry_sparse_add_entry(entry, 0, la_int64_t(e.data.size()));
    }
    archive_write_header(a, entry);
    if (has_data) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the tar and flushes the gzip filter into `out`, so it has to come
  // before `out` is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Tests rely on this order: the top folder is first and the program is third. The hard link
// follows the file it names. The icon link holds a parent step but stays inside: from share,
// "../share/icons/32x32.png" leads back into the same top folder.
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
  // The iterator does not follow symlinks to folders, so a link is listed as itself and nothing
  // behind it is.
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
  // Reading through the link shows that its relative target resolves in the unpacked place.
  EXPECT_EQ(read_text(*folder / "share" / "icon"), "png");
  // A count of 2 means that again.png and 32x32.png are one file on disk and not two copies.
  EXPECT_EQ(fs::hard_link_count(*folder / "share" / "again.png"), 2u);
  EXPECT_TRUE(fs::status(*folder / "bin" / "korvendal").permissions() == fs::perms(0755));
}

TEST(PackageInstall, HostileEntriesAreRefusedBeforeAnythingIsWritten) {
  auto with = [](std::vector<Entry> extra) {
    auto entries = good_folder();
    // The bad entry comes after three good ones. Code that wrote while it was still checking would
    // leave those three behind, and the listing below would show them.
    entries.insert(entries.begin() + 3, extra.begin(), extra.end());  // after the program, before the rest
    return entries;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* error;
  };
  // The link through another link needs real resolution. Read as plain text from korvendal,
  // "sub/up/../.." comes back to korvendal. But sub/up leads to korvendal itself, so the two steps
  // after it end two levels above. The file below korvendal/l is refused although bin lies inside
  // the folder: writing through a link is not accepted at all. The last row has no entries and
  // makes an archive with nothing in it.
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
    // The target lies one level down, so that a "../evil" written by mistake would land in
    // "beside" and show up in the listing of the scratch folder.
    fs::create_directories(scratch.path() / "beside" / "into");
    auto r = unpack_package(make_tgz(c.entries), scratch.path() / "beside" / "into");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    // For the package without a program only the refusal is checked, not what is on disk
    // afterwards.
    if (std::string(c.name) != "no program") {
      EXPECT_EQ(listing(scratch.path()), (std::vector<std::string>{"beside", "beside/into"}));
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/kv-evil"));
  EXPECT_FALSE(unpack_package("not a tar at all", fs::temp_directory_path()));
  // A gzip stream damaged right after its header, found by the fuzzer: the
  // reader gives no error text for it.
  const std::string damaged(
      "\x1f\x8b\x08\x00\x13\x5b\x24\x6b\x02\xff\xed\xd7\x4d\x0e\x82\x30\x10\x05\xe0\xae\x3d\x45\x8d\x7b"
      "\xe8\x94\x96\x5e\x40\x4f\x61\x5c\x60\x30\x4a\x30\x68\x00\x4d\xbc\xbd\x80\x89\x89\xbf\x89\x26\x53"
      "\x89\xbc\x6f\x53\x76\x2c\x1e\x6f\x3a\xe4\xa1\x60\xa7\x1a\xce\xda\xee\x6c\xdc\x9f\x4f\x9e\x63\x72"
      "\x4e\x48\x2b\x3c\x38\x54\x75\x52\x36\xaf\x14\xc3\x94\x87\xcb\xac\x08\x7b\x97\xbf\x33\xc8\xdf\x63"
      "\xfe\xf9\xae\x3c\xae\x8a\x34\xd9\xfe\x26\x7f\xd2\xb7\xf9\x93\x8a\x6d\x24\xa4\x42\xfe\xec\x26\xe3"
      "\xee\x03\xa8\x36\x23\x01\x83\xec\xff\xb5\xfb\x41\xba\xaa\xf2\x7a\xb7\x67\xe9\x7f\x6c\xcc\xeb\xfe"
      "\xeb\xbb\xf9\x4f\x64\xdb\xf9\x8f\xfe\xf3\x9b\x4f\x2f\xa1\xcb\x59\x51\x97\xa7\x05\xa6\xc0\x30\xef"
      "\xff\x23\xf7\xfe\xf7\xb6\xff\xea\xa1\xff\x9a\x94\x90\x9a\x77\x2d\x41\xff\xbb\xfc\x2b\xf6\x3f\xc0"
      "\x2f\xf6\x7f\x63\x08\xfb\xbf\xaf\xfc\x0f\x7b\xfe\xfc\x3f\xea\xbf\x72\x14\x99\xa6\xff\x41\x80\xfc"
      "\xd9\xf3\x4f\xd6\x49\x56\xf4\x2b\x7f\x8a\xda\x43\x92\x8f\xe5\x74\xc3\xf9\x03\x00\x00\x00\x00\x00"
      "\x00\x00\x00\xc0\xff\x3a\x03\xb8\x74\x67\x67\x67\x98\xa2\x00\x28\x00\x00",
      258);
  // The length is passed to the string because the bytes hold NULs, and a plain C string would end
  // at the first one.
  auto r = check_package(damaged);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("unknown error"), std::string::npos) << r.error();
}

// The old version of an installation. The file "settings-are-elsewhere" is in no new package, so
// its presence tells the old folder from the new one.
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
  // The package's entries carry the time 0: the folder's time is set after the swap.
  auto before = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  // The package's top folder is korvendal-0.4.0 but the installed one stays korvendal: the name on
  // disk comes from the folder being replaced.
  auto done = install_package(make_tgz(good_folder("korvendal-0.4.0")), copy.folder);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(copy.folder / "bin" / "korvendal"), "#!/bin/sh\necho new\n");
  EXPECT_FALSE(fs::exists(copy.folder / "settings-are-elsewhere"));  // the old folder is gone whole
  // The listing is sorted and "." sorts before "k", so a hidden temporary folder would take the
  // first place.
  EXPECT_EQ(listing(copy.scratch.path() / "apps").front(), "korvendal");
  for (auto& e : fs::directory_iterator(copy.scratch.path() / "apps"))
    EXPECT_EQ(e.path().filename(), "korvendal");  // no temporary folder left
  // `before` lies two seconds in the past, which leaves room for file times that are coarser than
  // the clock. A folder still carrying the archive's time 0 would fall far below it.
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
  // On failure the reason also comes back as an errno value through the optional pointer.
  EXPECT_FALSE(swap_folders(scratch.path() / "a", scratch.path() / "missing", &err));
  EXPECT_EQ(err, ENOENT);
}

TEST(PackageInstall, OnlyAnInstalledFolderCanReplaceItself) {
  InstalledCopy copy;
  // The folder is found two levels above the program: apps/korvendal/bin/korvendal gives
  // apps/korvendal.
  auto found = installed_folder(copy.folder / "bin" / "korvendal");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, copy.folder);
  // None of these lies in the bin folder of an installed copy. Two levels above /usr/bin/korvendal
  // is /usr and above /bin/korvendal is the root folder, neither of which an update may ever swap.
  for (fs::path exe : {fs::path("/usr/bin/korvendal"), copy.scratch.path() / "build" / "korvendal",
                       copy.folder / "korvendal", fs::path("/bin/korvendal")}) {
    auto r = installed_folder(exe);
    ASSERT_FALSE(r) << exe;
    EXPECT_EQ(r.error(), kNotInstalledText);
  }
}

TEST(PackageInstall, TheRefusalOfAPathLeavingItsFolderNamesTheWholePath) {
  // Both begin inside korvendal and climb out later: the first comes down to "evil", the second to
  // "evil/x". The message must quote the path as it stands in the archive and not this shortened
  // form.
  for (std::string path : {"korvendal/share/../../evil", "korvendal/a/b/../../../evil/x"}) {
    auto entries = good_folder();
    entries.push_back(file(path, "x"));
    auto r = check_package(make_tgz(entries));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "the package holds a path that leaves its folder: " + path);
  }
}

// What a package may unpack to is bounded before the disk fills: each bomb is
// refused and leaves nothing written, whatever its order in the archive.
TEST(PackageInstall, PackagesBeyondTheBoundsAreRefusedBeforeTheyAreWritten) {
  // The 8 entries of the good folder count too: many(300) has 308 entries and many(100) has 108.
  auto many = [](std::size_t n) {
    auto entries = good_folder();
    for (std::size_t i = 0; i < n; ++i) entries.push_back(file("korvendal/share/f" + std::to_string(i), "x"));
    return entries;
  };
  auto zeros = good_folder();
  // 8 MiB of zeros shrink to very little under gzip, so the bound has to count unpacked bytes and
  // not the size of the package.
  zeros.push_back(file("korvendal/share/zeros", std::string(std::size_t(8) << 20, '\0')));
  auto big_sparse = good_folder();
  // The archive stores 4096 bytes for this file but declares 50 GiB, so the declared size has to
  // count.
  big_sparse.push_back(sparse("korvendal/share/sparse", std::uint64_t(50) << 30));
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    UnpackLimits limits;
    const char* error;
  };
  // The limits are the bytes first, then the number of entries. Empty braces keep the defaults,
  // which the expected messages show to be 1024 MiB and 10000 entries; many(10'000) passes the
  // latter by the good folder's 8.
  const Case cases[] = {
      {"8 MiB of zeros over a 4 MiB bound", zeros, {4u << 20, 100}, "more than 4 MiB"},
      {"a sparse 50 GiB file", big_sparse, {}, "more than 1024 MiB"},
      {"300 entries over a bound of 200", many(300), {1u << 30, 200}, "more than 200 entries"},
      {"the bound of entries by default", many(10'000), {}, "more than 10000 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    fs::create_directories(scratch.path() / "into");
    auto r = unpack_package(make_tgz(c.entries), scratch.path() / "into", c.limits);
    EXPECT_FALSE(r);
    // An accepted package has no error to read.
    if (r) continue;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(listing(scratch.path()), (std::vector<std::string>{"into"}));
  }
  // Just under the bounds is fine.
  ScratchFolder scratch;
  // 108 entries against 200, and a few hundred bytes against 1 MiB.
  auto r = unpack_package(make_tgz(many(100)), scratch.path(), {1u << 20, 200});
  EXPECT_TRUE(r) << r.error();
}

TEST(PackageInstall, ModesBecome0755Or0644AndNeverWritableByOthers) {
  struct Case {
    unsigned type, mode, expected;
  };
  // The rows follow one rule: a folder becomes 0755, a file becomes 0755 if its owner may execute
  // it and 0644 otherwise. So 0700 gives 0755, while 0470 gives 0644 because only the group has
  // the execute bit. Setuid, setgid and sticky bits are dropped, as with 04755, 02775 and 01777,
  // and a file of mode 0000 still becomes readable.
  const Case cases[] = {
      {AE_IFDIR, 01777, 0755}, {AE_IFDIR, 0700, 0755}, {AE_IFDIR, 02775, 0755}, {AE_IFREG, 0666, 0644},
      {AE_IFREG, 0600, 0644},  {AE_IFREG, 0777, 0755}, {AE_IFREG, 0700, 0755},  {AE_IFREG, 04755, 0755},
      {AE_IFREG, 0470, 0644},  {AE_IFREG, 0000, 0644},
  };
  auto entries = good_folder();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The index in the name ties each unpacked entry back to its row in the check below.
    std::string name = "korvendal/m" + std::to_string(i);
    entries.push_back(cases[i].type == AE_IFDIR ? dir(name + "/") : file(name, "x"));
    entries.back().mode = cases[i].mode;
  }
  entries.front().mode = 01777;  // the top folder too
  ScratchFolder scratch;
  auto folder = unpack_package(make_tgz(entries), scratch.path());
  ASSERT_TRUE(folder) << folder.error();
  // The mask 07777 keeps the setuid, setgid and sticky bits in view, which 0777 would hide.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return unsigned(st.st_mode & 07777);
  };
  EXPECT_EQ(mode_of(*folder), 0755u);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(mode_of(*folder / ("m" + std::to_string(i))), cases[i].expected)
        << "entry " << i << " of mode 0" << std::oct << cases[i].mode;
}

// Names of what stands beside the install folder.
std::vector<std::string> beside(const fs::path& installed) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(installed.parent_path())) out.push_back(e.path().filename().string());
  // Folders are read in no fixed order, so the names are sorted to compare with fixed lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Leftovers of killed installs (empty, a partial new copy, a whole old one),
// one held by a live install, and things that only look like leftovers.
struct Leftovers {
  explicit Leftovers(const InstalledCopy& copy) : apps(copy.scratch.path() / "apps") {
    // The names that count as leftovers end in six characters after "update-". "Empty1", "Part12"
    // and "Whole1" fit and must go; "toolong" has seven and must stay.
    fs::create_directory(apps / ".korvendal-update-Empty1");
    write_text(apps / ".korvendal-update-Part12" / "new" / "korvendal-0.4.0" / "bin" / "korv", "partial");
    // This copy is whole, but the installed folder is still in its place, so there is nothing to
    // put back and it is removed like the others.
    write_text(apps / ".korvendal-update-Whole1" / "new" / "korvendal-0.4.0" / "bin" / "korvendal", "old program");
    write_text(apps / ".korvendal-update-Live12" / "new" / "korvendal" / "f", "in progress");
    // The lock marks the folder as in use. flock ties it to this open descriptor, so a second open
    // of the folder finds it taken even within the same process, and the clean-up under test can
    // be called directly.
    live = open((apps / ".korvendal-update-Live12").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    flock(live, LOCK_EX);
    write_text(apps / ".korvendal-update-File12", "a file, not a folder");
    write_text(apps / "elsewhere" / "keep", "kept");
    // A link with a fitting name. A clean-up that followed it would delete "keep" in the folder
    // behind it.
    fs::create_directory_symlink(apps / "elsewhere", apps / ".korvendal-update-Link12");
    write_text(apps / ".korvendal-update-toolong" / "keep", "kept");
    write_text(apps / "other-app" / "keep", "kept");
  }
  // Closing the descriptor releases the lock, so this object has to live until the clean-up has
  // been checked.
  ~Leftovers() { close(live); }
  // Sorted by bytes to match beside(): the dot comes first, and capitals come before the small "t"
  // of "toolong".
  std::vector<std::string> kept() const {
    return {".korvendal-update-File12",
            ".korvendal-update-Link12",
            ".korvendal-update-Live12",
            ".korvendal-update-toolong",
            "elsewhere",
            "korvendal",
            "other-app"};
  }
  fs::path apps;
  int live = -1;
};

TEST(PackageInstall, LeftoversOfKilledInstallsGoAtStartUpAndAfterEveryInstall) {
  for (const char* when : {"start-up", "a successful install", "a refused install"}) {
    SCOPED_TRACE(when);
    InstalledCopy copy;
    Leftovers left(copy);
    // The comparison goes through std::string because comparing two char pointers would compare
    // addresses.
    if (when == std::string("start-up")) {
      tidy_after_start(copy.folder / "bin" / "korvendal");
    } else {
      bool good = when == std::string("a successful install");
      // The refused package shows that the clean-up does not depend on the new package being good.
      auto done = install_package(make_tgz(good ? good_folder() : std::vector{file("../x", "x")}), copy.folder);
      EXPECT_EQ(bool(done), good);
    }
    EXPECT_EQ(beside(copy.folder), left.kept());
    EXPECT_EQ(read_text(left.apps / ".korvendal-update-Live12" / "new" / "korvendal" / "f"), "in progress");
    EXPECT_EQ(read_text(left.apps / "elsewhere" / "keep"), "kept");
    EXPECT_EQ(read_text(left.apps / ".korvendal-update-toolong" / "keep"), "kept");
  }
}

TEST(PackageInstall, ACleanUpDuringAnInstallLeavesThatInstallsFolder) {
  InstalledCopy copy;
  InstallOptions options;
  bool saw_own_folder = false;
  // The callback runs inside install_package, so at "swap" the unpacked copy exists and the
  // install still holds its own folder. A clean-up that took that folder for a leftover would
  // remove the copy about to be swapped in.
  options.on_step = [&](std::string_view step, const fs::path&) {
    if (step != "swap") return;
    clean_up_beside(copy.folder);
    saw_own_folder = beside(copy.folder).size() == 2;  // the folder and this install's
  };
  auto done = install_package(make_tgz(good_folder()), copy.folder, options);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(saw_own_folder);
  EXPECT_EQ(read_text(copy.folder / "bin" / "korvendal"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(beside(copy.folder), (std::vector<std::string>{"korvendal"}));
}

// Every unpacked file and folder is flushed before the swap, the parent
// folder after it.
TEST(PackageInstall, TheNewFolderIsFlushedBeforeTheSwapAndTheParentAfter) {
  for (bool two_renames : {false, true}) {
    SCOPED_TRACE(two_renames ? "two renames" : "exchange");
    InstalledCopy copy;
    InstallOptions options;
    options.two_renames = two_renames;
    std::vector<std::string> steps;
    fs::path fresh;
    // Each step is kept as its name and path in call order, and the checks below search that
    // record. The "swap" step also tells where the new copy lies, which the test cannot know
    // beforehand because the temporary name is not fixed.
    options.on_step = [&](std::string_view step, const fs::path& path) {
      if (step == "unpack") return;
      if (step == "swap") fresh = path;
      steps.push_back(std::string(step) + " " + path.string());
    };
    auto done = install_package(make_tgz(good_folder()), copy.folder, options);
    ASSERT_TRUE(done) << done.error();
    ASSERT_FALSE(fresh.empty());
    // From here `swap` is the end of every search for a flush. A search up to it returns `swap`
    // itself when nothing is found, so a flush recorded too late fails like a missing one.
    auto swap = std::find(steps.begin(), steps.end(), "swap " + fresh.string());
    // The empty name stands for the new folder itself. Folders are listed beside files because
    // flushing a file does not flush the folder entry that names it.
    for (std::string inside :
         {"", "bin", "bin/korvendal", "korvendal.desktop", "share", "share/icons", "share/icons/32x32.png"}) {
      auto want = "sync " + (inside.empty() ? fresh : fresh / inside).string();
      EXPECT_NE(std::find(steps.begin(), swap, want), swap) << want;
    }
    // The folder around the new copy has to be flushed too, since it holds the new copy's own
    // entry.
    EXPECT_NE(std::find(steps.begin(), swap, "sync " + fresh.parent_path().string()), swap);
    // These searches start at the previous hit, which fixes the order: swap, swapped, then the
    // parent folder flushed. Without that last flush a power loss could undo the swap on disk.
    auto swapped = std::find(swap, steps.end(), "swapped " + copy.folder.string());
    ASSERT_NE(swapped, steps.end());
    EXPECT_NE(std::find(swapped, steps.end(), "synced " + copy.folder.parent_path().string()), steps.end());
  }
}

// The two-rename swap killed between its renames leaves the old folder aside
// and nothing in its place; a start of that old copy or the next install puts
// it back, and the leftovers go.
TEST(PackageInstall, AnInstallKilledBetweenTheTwoRenamesIsRecovered) {
  for (const char* by : {"a start of the old copy", "the next install"}) {
    SCOPED_TRACE(by);
    InstalledCopy copy;
    fs::path aside;
    // The install runs in a child so that it can die midway while the parent looks at what it
    // left.
    pid_t child = fork();
    if (child == 0) {
      InstallOptions options;
      options.two_renames = true;
      options.on_step = [](std::string_view step, const fs::path&) {
        // _exit runs no destructors, so the install cannot tidy up after itself, just as after a
        // kill. The kernel closes its descriptors, which also releases any flock held only through
        // them.
        if (step == "between-renames") _exit(9);
      };
      (void)install_package(make_tgz(good_folder()), copy.folder, options);
      // Reached if the install ran through without that step; the parent then sees 0 instead of 9
      // and fails the test.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the install was not stopped between its renames";
    ASSERT_FALSE(fs::exists(copy.folder));
    // The temporary name is not known here, so the old copy is found by the file that only it
    // contains.
    for (auto& e : fs::recursive_directory_iterator(copy.scratch.path() / "apps"))
      if (e.path().filename() == "settings-are-elsewhere") aside = e.path().parent_path();
    ASSERT_FALSE(aside.empty());

    if (by == std::string("a start of the old copy")) {
      // The old program is started from where it lies aside, so its own path is all that the
      // recovery gets to work from.
      tidy_after_start(aside / "bin" / "korvendal");
      EXPECT_EQ(read_text(copy.folder / "bin" / "korvendal"), "old program");
    } else {
      // The folder to replace is missing at this point, and the install still has to succeed and
      // clear away both the old copy and the killed install's folder.
      auto done = install_package(make_tgz(good_folder()), copy.folder);
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(read_text(copy.folder / "bin" / "korvendal"), "#!/bin/sh\necho new\n");
    }
    EXPECT_EQ(beside(copy.folder), (std::vector<std::string>{"korvendal"}));
  }
}

TEST(PackageInstall, TheTwoRenameSwapInstallsAndLeavesNothingBehind) {
  InstalledCopy copy;
  InstallOptions options;
  // Takes the way of two renames instead of one exchange; the outcome has to be the same.
  options.two_renames = true;
  auto done = install_package(make_tgz(good_folder()), copy.folder, options);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(copy.folder / "bin" / "korvendal"), "#!/bin/sh\necho new\n");
  EXPECT_FALSE(fs::exists(copy.folder / "settings-are-elsewhere"));
  EXPECT_EQ(beside(copy.folder), (std::vector<std::string>{"korvendal"}));
}

TEST(PackageInstall, TheElevatedStepRunsTheInstalledProgramWithThePackageOnItsInput) {
  auto argv = elevated_install_command("/usr/bin/pkexec", "/opt/korvendal", "0.4.0", "c2ln");
  EXPECT_EQ(argv, (std::vector<std::string>{"/usr/bin/pkexec", "/opt/korvendal/bin/korvendal", "--install-update",
                                            "/dev/stdin", "0.4.0", "c2ln"}));

  // A folder this user may not replace: the installed program (here a stand-in
  // that records what it got) runs in install mode with the package bytes.
  InstalledCopy copy;
  fs::path out = copy.scratch.path() / "out";
  fs::create_directory(out);
  // The script writes its arguments one to a line, then copies the file named by its second
  // argument. That is /dev/stdin, so "package" receives whatever was piped in.
  write_text(copy.folder / "bin" / "korvendal",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" >" + out.string() + "/args\ncat \"$2\" >" + out.string() + "/package\n");
  fs::permissions(copy.folder / "bin" / "korvendal", fs::perms(0755));
  // The child may run as another user, who has to write into `out` and pass through the scratch
  // folder to reach it.
  fs::permissions(out, fs::perms(0777));
  fs::permissions(copy.scratch.path(), fs::perms(0755));
  std::string package = make_tgz(good_folder());
  // As root, the folder is made unwritable by becoming another user.
  const bool root = geteuid() == 0;
  // Root ignores permission bits, so closing the folder only works for an ordinary user; a root
  // run changes the user in the child instead.
  if (!root) fs::permissions(copy.scratch.path() / "apps", fs::perms(0555));
  pid_t child = fork();
  if (child == 0) {
    // The group has to change first: once the user id is given up, the process may no longer set
    // its group. Exit code 2 sets this failure apart from a refused install, which gives 1.
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    InstallOptions options;
    options.elevated_runner = "";
    options.version = "0.4.0";
    options.signature = "c2lnbmF0dXJl";
    _exit(install_package(package, copy.folder, options) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The folder becomes writable again before the checks, so that an ordinary user can remove the
  // scratch folder afterwards.
  fs::permissions(copy.scratch.path() / "apps", fs::perms(0755));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_text(out / "args"), "--install-update\n/dev/stdin\n0.4.0\nc2lnbmF0dXJl\n");
  // Compared inside EXPECT_TRUE so that a mismatch prints a size and not the bytes of a gzip file.
  EXPECT_TRUE(read_text(out / "package") == package) << read_text(out / "package").size() << " bytes";
  EXPECT_EQ(beside(copy.folder), (std::vector<std::string>{"korvendal"}));  // nothing unpacked as the user
  EXPECT_FALSE(fs::exists(copy.folder / "share"));
}

}  // namespace
}  // namespace kv::updates
