/*
 * Checks that an image is written in the format its extension selects, and that whatever stood at
 * the path before is handled with care. Each test writes a generated image into a scratch folder,
 * reads the file back, and often lists the folder to catch leftover temporary files. Failures come
 * back as text, and the tests then confirm that existing files were not touched. Links, file modes
 * and inodes are checked because replacing a file by a new one can silently change them.
 */
#include "output/image_file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "image_files.h"

namespace kv::output {
namespace {

using testing::decode_png;
using testing::make_test_image;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;
using namespace std::string_literals;
namespace fs = std::filesystem;

// The size is tested first so the indexing stays in bounds; FF D8 is the marker that opens a JPEG
// stream.
bool starts_as_jpeg(const std::vector<std::uint8_t>& f) {
  return f.size() > 2 && f[0] == 0xFF && f[1] == 0xD8;
}
bool starts_as_png(const std::vector<std::uint8_t>& f) {
  return f.size() > 8 && f[0] == 0x89 && f[1] == 'P';
}

// Directory iteration has no fixed order, so names are sorted before comparison. Links are listed
// under their own names, and a stray temporary file would show up as an extra entry.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Only jpg and jpeg, in any case, select JPEG; everything else becomes PNG, even with no
// extension. The last extension decides, so shot.jpg.png is PNG, and .jpg counts as a hidden name
// without one.
TEST(ImageFileWriter, ChoosesTheFormatByExtension) {
  struct Case {
    std::string name;
    bool jpeg;
  } cases[] = {
      {"shot.JPG", true},  {"shot.Jpeg", true},  {"a.b.jpg", true},       {"shot.jpg", true},
      {"shot.jpe", false}, {"shot.jfif", false}, {"shot", false},         {"shot.", false},
      {".jpg", false},     {"shot.png", false},  {"shot.jpg.png", false}, {"shot.\xFFjpg", false},
  };
  ScratchFolder folder;
  RgbaBitmap image = make_test_image(9, 5, true);
  for (const Case& c : cases) {
    std::string path = folder / c.name;
    ASSERT_TRUE(write_image_file(image, path, 90)) << c.name;
    auto bytes = read_file(path);
    EXPECT_EQ(starts_as_jpeg(bytes), c.jpeg) << c.name;
    // PNG is lossless, so the pixels must match exactly. JPEG is lossy, so its rows check only the
    // opening bytes.
    if (!c.jpeg) {
      ASSERT_TRUE(starts_as_png(bytes)) << c.name;
      auto decoded = decode_png(path);
      ASSERT_TRUE(decoded) << c.name;
      EXPECT_TRUE(decoded->pixels == image.pixels) << c.name << ": alpha is kept exactly";
    }
  }
}

TEST(ImageFileWriter, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
  ScratchFolder folder;
  std::string path = folder / "a/b/c/shot.png";
  ASSERT_TRUE(write_image_file(make_test_image(4, 4), path, 90));
  EXPECT_TRUE(decode_png(path));
  EXPECT_EQ(entries_of(folder.path() / "a/b/c"), std::vector<std::string>{"shot.png"});
  // This lands in the current folder, outside the scratch folder, so the test has to remove it
  // itself.
  ASSERT_TRUE(write_image_file(make_test_image(4, 4), "relative-test-shot.png", 90));  // a bare name: no folder
  EXPECT_TRUE(fs::remove("relative-test-shot.png"));
}

// The old file is 1 MiB, far longer than the new image, so leftover bytes would show in the size.
// Mode 0640 is set beforehand because a newly created file would not normally get it.
TEST(ImageFileWriter, ReplacesAnExistingFileWholeAndKeepsItsMode) {
  ScratchFolder folder;
  std::string path = folder / "shot.png";
  write_file(path, std::string(1 << 20, 'x'));  // longer than the image
  ::chmod(path.c_str(), 0640);
  RgbaBitmap image = make_test_image(20, 10);
  ASSERT_TRUE(write_image_file(image, path, 90));
  auto decoded = decode_png(path);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->pixels == image.pixels);
  EXPECT_LT(fs::file_size(path), 1u << 20);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries_of(folder.path()), std::vector<std::string>{"shot.png"});
}

// Renaming a new file over the path would turn a symlink into a plain file and split a hard-linked
// pair into two files. The writer must therefore resolve links to their target, and must keep the
// inode when a file has several names.
TEST(ImageFileWriter, FollowsASymlinkAndWritesAHardLinkedFileInPlace) {
  ScratchFolder folder;
  fs::create_directory(folder.path() / "dotfiles");
  RgbaBitmap image = make_test_image(6, 4);

  // A link, relative and through a second link: the target gets the image, the links stay.
  write_file(folder / "dotfiles/real.png", "old");
  // A relative link target is resolved from the link's own folder, so shot.png leads to hop.png
  // and on to dotfiles/real.png.
  fs::create_symlink("dotfiles/real.png", folder.path() / "hop.png");
  fs::create_symlink("hop.png", folder.path() / "shot.png");
  ASSERT_TRUE(write_image_file(image, folder / "shot.png", 90));
  EXPECT_TRUE(fs::is_symlink(folder.path() / "shot.png"));
  EXPECT_TRUE(fs::is_symlink(folder.path() / "hop.png"));
  auto decoded = decode_png(folder / "dotfiles/real.png");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->pixels == image.pixels);
  // The target's folder is the one to inspect for a temporary file left by the write.
  EXPECT_EQ(entries_of(folder.path() / "dotfiles"), std::vector<std::string>{"real.png"});

  // A link to a file not there yet creates that file.
  fs::create_symlink("dotfiles/later.png", folder.path() / "pending.png");
  ASSERT_TRUE(write_image_file(image, folder / "pending.png", 90));
  EXPECT_TRUE(fs::is_symlink(folder.path() / "pending.png"));
  EXPECT_TRUE(decode_png(folder / "dotfiles/later.png"));

  // Two names of one file: both show the new image, and it keeps its inode and mode.
  write_file(folder / "a.png", std::string(1 << 16, 'x'));
  ::chmod((folder / "a.png").c_str(), 0640);
  fs::create_hard_link(folder.path() / "a.png", folder.path() / "b.png");
  struct stat before {};
  ASSERT_EQ(::stat((folder / "a.png").c_str(), &before), 0);
  ASSERT_TRUE(write_image_file(image, folder / "a.png", 90));
  for (const char* name : {"a.png", "b.png"}) {
    auto back = decode_png(folder / name);
    ASSERT_TRUE(back) << name;
    EXPECT_TRUE(back->pixels == image.pixels) << name;
  }
  struct stat after {};
  // Looked up through the other name: the same inode and a link count of 2 prove that the pair was
  // not split.
  ASSERT_EQ(::stat((folder / "b.png").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_LT(after.st_size, 1 << 16) << "no old bytes are left at the end";
}

// Each path fails for its own reason, while the image itself is valid. The loop links point at
// themselves, and nowhere points below a folder that does not exist. The long name has 304 bytes,
// above the usual Linux limit of 255. The s suffix keeps the NUL and the text after it, which a
// plain literal would lose on conversion to a string.
TEST(ImageFileWriter, ReportsSystemErrorsAsTheirText) {
  ScratchFolder folder;
  write_file(folder / "plain", "not a folder");
  fs::create_directory(folder.path() / "dir.png");
  fs::create_symlink("loop", folder.path() / "loop");
  fs::create_symlink("loop.png", folder.path() / "loop.png");
  fs::create_symlink("missing/deeper", folder.path() / "nowhere");
  struct Case {
    std::string path, text;
  } cases[] = {
      {folder / "plain/shot.png", "Not a directory (os error 20)"},
      {folder / "plain/sub/shot.png", "Not a directory (os error 20)"},
      {folder / "dir.png", "Is a directory (os error 21)"},
      {folder / (std::string(300, 'n') + ".png"), "File name too long (os error 36)"},
      {folder / "loop/shot.png", "Too many levels of symbolic links (os error 40)"},
      {folder / "loop.png", "Too many levels of symbolic links (os error 40)"},
      {folder / "nowhere/shot.png", "No such file or directory (os error 2)"},
      {folder / "x\0y/shot.png"s, "the path contains a NUL character"},
      {folder / "shot\0.png"s, "the path contains a NUL character"},
  };
  for (const Case& c : cases) {
    auto written = write_image_file(make_test_image(3, 3), c.path, 90);
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error(), c.text);
  }
  // "not a folder" is 12 bytes long, so the plain file in the way was not overwritten.
  EXPECT_EQ(read_file(folder / "plain").size(), 12u);
  EXPECT_EQ(entries_of(folder.path()), (std::vector<std::string>{"dir.png", "loop", "loop.png", "nowhere", "plain"}))
      << "nothing is made, not even at a path cut off at its NUL";
}

// JPEG stores each side in 16 bits, so 70000 cannot be expressed and the write is refused. The old
// three bytes must survive, which means the target may not be emptied before encoding has
// succeeded. PNG has 32-bit sides and takes the same image.
TEST(ImageFileWriter, RefusesJpegSidesAbove65535AndKeepsTheOldFile) {
  ScratchFolder folder;
  RgbaBitmap wide = make_test_image(70000, 10);
  write_file(folder / "wide.jpg", "old");
  auto written = write_image_file(wide, folder / "wide.jpg", 90);
  ASSERT_FALSE(written);
  // Searches for the message as a part of the error, so text around it does not matter.
  EXPECT_NE(written.error().find("Invalid image size (70000 x 10) to encode as JPEG: width and height must be >= 1 "
                                 "and <= 65535"),
            std::string::npos)
      << written.error();
  EXPECT_EQ(read_file(folder / "wide.jpg"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));

  ASSERT_TRUE(write_image_file(wide, folder / "wide.png", 90));
  auto decoded = decode_png(folder / "wide.png");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->pixels == wide.pixels);
  EXPECT_EQ(entries_of(folder.path()), (std::vector<std::string>{"wide.jpg", "wide.png"}));
}

}  // namespace
}  // namespace kv::output
