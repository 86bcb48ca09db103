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
namespace fs = std::filesystem;

bool starts_as_jpeg(const std::vector<std::uint8_t>& f) { return f.size() > 2 && f[0] == 0xFF && f[1] == 0xD8; }
bool starts_as_png(const std::vector<std::uint8_t>& f) { return f.size() > 8 && f[0] == 0x89 && f[1] == 'P'; }

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ImageFileWriter, ChoosesTheFormatByExtension) {
  struct Case {
    std::string name;
    bool jpeg;
  } cases[] = {
      {"shot.JPG", true},   {"shot.Jpeg", true}, {"a.b.jpg", true},  {"shot.jpg", true},
      {"shot.jpe", false},  {"shot.jfif", false}, {"shot", false},   {"shot.", false},
      {".jpg", false},      {"shot.png", false},  {"shot.jpg.png", false}, {"shot.\xFFjpg", false},
  };
  ScratchFolder folder;
  RgbaBitmap image = make_test_image(9, 5, true);
  for (const Case& c : cases) {
    std::string path = folder / c.name;
    ASSERT_TRUE(write_image_file(image, path, 90)) << c.name;
    auto bytes = read_file(path);
    EXPECT_EQ(starts_as_jpeg(bytes), c.jpeg) << c.name;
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
  ASSERT_TRUE(write_image_file(make_test_image(4, 4), "relative-test-shot.png", 90));  // a bare name: no folder
  EXPECT_TRUE(fs::remove("relative-test-shot.png"));
}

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
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries_of(folder.path()), std::vector<std::string>{"shot.png"});
}

TEST(ImageFileWriter, ReportsSystemErrorsAsTheirText) {
  ScratchFolder folder;
  write_file(folder / "plain", "not a folder");
  fs::create_directory(folder.path() / "dir.png");
  struct Case {
    std::string path, text;
  } cases[] = {
      {folder / "plain/shot.png", "File exists (os error 17)"},
      {folder / "plain/sub/shot.png", "Not a directory (os error 20)"},
      {folder / "dir.png", "Is a directory (os error 21)"},
      {folder / (std::string(300, 'n') + ".png"), "File name too long (os error 36)"},
  };
  for (const Case& c : cases) {
    auto written = write_image_file(make_test_image(3, 3), c.path, 90);
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error(), c.text);
  }
  EXPECT_EQ(read_file(folder / "plain").size(), 12u);
  EXPECT_EQ(entries_of(folder.path()), (std::vector<std::string>{"dir.png", "plain"}));
}

TEST(ImageFileWriter, RefusesJpegSidesAbove65535AndKeepsTheOldFile) {
  ScratchFolder folder;
  RgbaBitmap wide = make_test_image(70000, 10);
  write_file(folder / "wide.jpg", "old");
  auto written = write_image_file(wide, folder / "wide.jpg", 90);
  ASSERT_FALSE(written);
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
