/*
 * Saves generated images into real scratch folders and checks the returned path, the decoded
 * pixels and the entries left behind. Names are driven through save_to_folder; one test goes
 * straight to StagedImageFile, writing an image once and then offering it several names. The
 * OpenFolder tests put a shell script named xdg-open first in PATH and talk to it through pid,
 * gate and argument files. The fixture therefore has to change the environment before open_folder
 * runs and put it back afterwards.
 */
#include "output/screenshots_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "image_files.h"
#include "output/path_names.h"
#include "output/staged_image_file.h"

namespace kv::output {
namespace {

using testing::decode_png;
using testing::make_test_image;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;
namespace fs = std::filesystem;

// Only the folder, pattern and format vary between tests; the last field stays 90, the value the
// StagedImageFile test passes too.
SaveSettings settings_for(const fs::path& folder, std::string pattern = "shot", std::string format = "png") {
  return {folder.string(), std::move(pattern), std::move(format), 90};
}

// Folds both outcomes into one string, so a single comparison checks a name or an error text and
// prints whichever came instead.
std::string name_of(const kv::Result<fs::path>& saved) {
  return saved ? saved->filename().string() : saved.error();
}

TEST(SaveToFolder, TakesTheFirstFreeNumberedName) {
  // The first three lists are what already occupies the folder; name is what the next save must
  // take. With "shot.png" and "shot (3).png" present the answer is "shot (2).png": the lowest gap
  // is filled, not the number after the highest.
  struct Case {
    std::vector<std::string> files, folders, dangling_links;
    std::string name;
  } cases[] = {
      {{}, {}, {}, "shot.png"},
      {{"shot.png"}, {}, {}, "shot (2).png"},
      {{"shot.png", "shot (2).png"}, {}, {}, "shot (3).png"},
      {{"shot.png", "shot (3).png"}, {}, {}, "shot (2).png"},
      {{}, {"shot.png"}, {}, "shot (2).png"},              // a folder takes the name as a file does
      {{"shot.jpg", "shot (2).jpg"}, {}, {}, "shot.png"},  // only the own extension counts
      {{}, {}, {"shot.png"}, "shot (2).png"},              // never written through a dangling link
  };
  RgbaBitmap image = make_test_image(6, 4);
  for (const Case& c : cases) {
    ScratchFolder folder;
    // The four bytes of "keep" are what the size check below relies on to notice an overwrite.
    for (const auto& f : c.files) write_file(folder / f, "keep");
    for (const auto& d : c.folders) fs::create_directory(folder.path() / d);
    // The link's target does not exist, so a save that followed the link would create "nowhere"
    // and give itself away.
    for (const auto& l : c.dangling_links) fs::create_symlink(folder / "nowhere", folder.path() / l);
    auto saved = save_to_folder(image, settings_for(folder.path()));
    // A failed ASSERT leaves the whole test body, so the remaining cases do not run after it.
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->filename(), c.name);
    EXPECT_EQ(saved->parent_path(), folder.path());
    // PNG is lossless, so the decoded pixels must equal the source exactly.
    auto decoded = decode_png(saved->string());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->pixels == image.pixels);
    for (const auto& f : c.files) EXPECT_EQ(read_file(folder / f).size(), 4u) << f << " was overwritten";
    EXPECT_FALSE(fs::exists(folder.path() / "nowhere"));
    // The iterator lists a dangling link as an entry too, so the sum of the three lists plus the
    // new image is exact. With two files present, for example, 2 + 1 = 3 entries must be found.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, c.files.size() + c.folders.size() + c.dangling_links.size() + 1) << "a temporary file was left";
  }
}

TEST(SaveToFolder, ConcurrentSavesNeverShareAName) {
  // Small images, so that the saves reach the naming step close together.
  constexpr int savers = 16;
  RgbaBitmap image = make_test_image(2, 2);
  // Each round starts with an empty folder, which gives the race twenty separate chances to show.
  for (int round = 0; round < 20; ++round) {
    ScratchFolder folder;
    // Every slot starts as a failure, so a slot that no thread filled is reported rather than
    // taken for a save.
    std::vector<kv::Result<fs::path>> results(savers, kv::fail("not run"));
    // The latch opens once all 16 threads have arrived, so that thread start-up time does not
    // spread the saves out.
    std::latch start(savers);
    std::vector<std::thread> threads;
    // The lambda takes i by value, because the loop goes on changing it while earlier threads run.
    for (int i = 0; i < savers; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread writes its own element of a vector that no longer grows, so the results need
        // no lock.
        results[i] = save_to_folder(image, settings_for(folder.path()));
      });
    // Joining comes before any read of results; it makes the threads' writes visible here.
    for (auto& t : threads) t.join();
    // A set drops duplicates, so two saves reporting one name would leave fewer than 16 names and
    // fail the comparison.
    std::set<std::string> names;
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error();
      names.insert(r->filename().string());
      auto decoded = decode_png(r->string());
      ASSERT_TRUE(decoded) << *r;
      EXPECT_TRUE(decoded->pixels == image.pixels) << *r;
    }
    // The names must also be free of gaps: "shot.png", then "shot (2).png" up to "shot (16).png".
    std::set<std::string> expected = {"shot.png"};
    for (int n = 2; n <= savers; ++n) expected.insert("shot (" + std::to_string(n) + ").png");
    EXPECT_EQ(names, expected);
  }
}

// The format is compared exactly and case counts: "JPG" and "jpeg" both end in PNG, as does an
// empty format.
TEST(SaveToFolder, UsesJpegOnlyForExactlyJpg) {
  struct Case {
    std::string format, name;
    bool jpeg;
  } cases[] = {{"jpg", "shot-6x4.jpg", true},
               {"png", "shot-6x4.png", false},
               {"JPG", "shot-6x4.png", false},
               {"jpeg", "shot-6x4.png", false},
               {"", "shot-6x4.png", false}};
  for (const Case& c : cases) {
    ScratchFolder folder;
    // The placeholders take the image's size, so a 6 by 4 image turns "shot-{w}x{h}" into
    // "shot-6x4".
    auto saved = save_to_folder(make_test_image(6, 4), settings_for(folder.path(), "shot-{w}x{h}", c.format));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->filename(), c.name) << c.format;
    auto bytes = read_file(saved->string());
    // Guards the two index reads below.
    ASSERT_GT(bytes.size(), 2u);
    // A JPEG stream begins with FF D8 and a PNG with 89, so this checks that the content agrees
    // with the extension.
    EXPECT_EQ(bytes[0] == 0xFF && bytes[1] == 0xD8, c.jpeg) << c.format;
  }
}

TEST(SaveToFolder, CreatesTheFolderAndReportsSystemErrors) {
  ScratchFolder folder;
  RgbaBitmap image = make_test_image(5, 5);
  // Neither "new" nor "deeper" exists yet, so both levels have to be made.
  auto saved = save_to_folder(image, settings_for(folder.path() / "new/deeper"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, folder.path() / "new/deeper/shot.png");

  write_file(folder / "plain", "x");
  // A plain file blocks the save both as the folder itself and as a parent of it, with the same
  // system error.
  EXPECT_EQ(name_of(save_to_folder(image, settings_for(folder.path() / "plain"))), "Not a directory (os error 20)");
  EXPECT_EQ(name_of(save_to_folder(image, settings_for(folder.path() / "plain/sub"))), "Not a directory (os error 20)");
  // JPEG stores each side in 16 bits, so 70000 cannot be encoded. The buffer holds 70000 x 1 x 4 =
  // 280000 bytes, which matches the size and leaves the width as the cause. Only the first 28
  // characters are compared, up to the blank after the "x".
  EXPECT_EQ(name_of(save_to_folder(RgbaBitmap{70000, 1, std::vector<std::uint8_t>(280000)},
                                   settings_for(folder.path(), "wide", "jpg")))
                .substr(0, 28),
            "Invalid image size (70000 x ");
  // The refused wide image must leave neither a "wide.jpg" nor a temporary file.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"new", "plain"}));
}

// A name at the file system's limit (255 bytes here) still takes its
// numbers: the stem gives way, on a character boundary, so that the number
// and the extension fit. A longer name is cut the same way.
TEST(SaveToFolder, ANameAtTheLimitStillTakesItsNumbers) {
  const std::string euro = "\xE2\x82\xAC";
  std::string euros;
  for (int i = 0; i < 83; ++i) euros += euro;  // 249 bytes
  // The names are what successive saves into one folder must return, in order.
  struct Case {
    const char* name;
    std::string pattern, format;
    std::vector<std::string> names;
  };
  // 251 bytes and ".png" make 255; " (2)" needs 4 more, so the stem drops to 247. With the euro
  // signs, 247 would fall one byte into the 83rd sign, so the cut moves back to 82 x 3 = 246. In
  // the last case a cut at 247 leaves ". " at the end, and both characters go, which gives 245.
  const Case cases[] = {
      {"fits exactly",
       std::string(251, 'n'),
       "png",
       {std::string(251, 'n') + ".png", std::string(247, 'n') + " (2).png", std::string(247, 'n') + " (3).png"}},
      {"cut inside a character", euros + "ab", "jpg", {euros + "ab.jpg", euros.substr(0, 246) + " (2).jpg"}},
      {"longer than the limit",
       std::string(300, 'n'),
       "png",
       {std::string(251, 'n') + ".png", std::string(247, 'n') + " (2).png"}},
      {"no trailing dot or blank after the cut",
       std::string(245, 'n') + ". xxxx",
       "png",
       {std::string(245, 'n') + ". xxxx.png", std::string(245, 'n') + " (2).png"}},
  };
  RgbaBitmap image = make_test_image(4, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is made once per case and not once per save, so each save meets the names of
    // those before it.
    ScratchFolder folder;
    for (const auto& expected : c.names) {
      auto saved = save_to_folder(image, settings_for(folder.path(), c.pattern, c.format));
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(saved->filename().string(), expected);
      EXPECT_TRUE(fs::is_regular_file(*saved));
    }
  }
  // A ten-thousandth copy still fits.
  auto numbered = [](int n) {
    // The first copy has no number. The stem shrinks by the number's length, which keeps each name
    // at 255 bytes.
    std::string number = n == 1 ? "" : " (" + std::to_string(n) + ")";
    return std::string(251 - number.size(), 'n') + number + ".png";
  };
  ScratchFolder folder;
  // Takes numbers 1 to 9999, so the save has to pass all of them and use 10000.
  for (int n = 1; n < 10000; ++n) write_file(folder / numbered(n), "x");
  EXPECT_EQ(name_of(save_to_folder(image, settings_for(folder.path(), std::string(251, 'n')))), numbered(10000));
  // Spells the name out, so the check above does not rest on the helper alone: " (10000)" is 8
  // bytes, and 251 - 8 = 243.
  EXPECT_EQ(numbered(10000), std::string(243, 'n') + " (10000).png");
}

TEST(SaveToFolder, FolderErrorsSayWhatIsWrong) {
  using namespace std::string_literals;
  ScratchFolder folder;
  RgbaBitmap image = make_test_image(3, 3);
  // The target is relative to the link's own folder, so the link points at itself and can never be
  // resolved.
  fs::create_symlink("loop", folder.path() / "loop");
  // Its target's parent is missing as well, so the link leads to nothing that exists.
  fs::create_symlink("gone/shots", folder.path() / "dangling");
  write_file(folder / "plain", "x");
  // The s suffix keeps the characters after the embedded NUL. A plain literal would end there and
  // test the ordinary path "cut" instead. The error numbers are those of Linux.
  const std::pair<std::string, std::string> cases[] = {
      {folder / "loop", "Too many levels of symbolic links (os error 40)"},
      {folder / "loop/sub", "Too many levels of symbolic links (os error 40)"},
      {folder / "dangling", "No such file or directory (os error 2)"},
      {folder / "plain", "Not a directory (os error 20)"},
      {folder / "cut\0off/shots"s, "the path contains a NUL character"},
      {folder / "cut\0off"s, "the path contains a NUL character"},
  };
  for (const auto& [dir, text] : cases) {
    auto saved = save_to_folder(image, settings_for(dir));
    // PrintToString shows the NUL as an escape, which keeps the failing path readable.
    ASSERT_FALSE(saved) << ::testing::PrintToString(dir);
    EXPECT_EQ(saved.error(), text) << ::testing::PrintToString(dir);
  }
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"dangling", "loop", "plain"})) << "no folder is made at a cut-off path";
}

TEST(StagedImageFile, ClaimsNamesWithoutHardLinksToo) {
  ScratchFolder folder;
  write_file(folder / "taken.png", "keep");
  fs::create_directory(folder.path() / "folder.png");
  fs::create_symlink(folder / "nowhere", folder.path() / "link.png");
  RgbaBitmap image = make_test_image(7, 3);
  // The image is written once and then offered four names; a refused name must leave it ready for
  // the next one.
  auto staged = StagedImageFile::write(image, ImageFormat::png, 90, folder.path().string());
  ASSERT_TRUE(staged) << staged.error();
  for (const char* taken : {"taken.png", "folder.png", "link.png"}) {
    auto placed = staged->place_new_by_claim(folder / taken);
    ASSERT_TRUE(placed) << placed.error();
    // A taken name is no error: the call succeeds and its value is false, whether a file, a folder
    // or a dangling link holds the name.
    EXPECT_FALSE(*placed) << taken;
  }
  auto placed = staged->place_new_by_claim(folder / "free.png");
  // Checks both levels: the call did not fail, and the name was really claimed.
  ASSERT_TRUE(placed && *placed);
  auto decoded = decode_png(folder / "free.png");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->pixels == image.pixels);
  EXPECT_EQ(read_file(folder / "taken.png").size(), 4u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder.path())) ++entries;
  // The three occupants and free.png. The staged object is still alive here, so its temporary name
  // must already be gone from the folder.
  EXPECT_EQ(entries, 4u);
}

// Trailing slashes and "." parts are passed over, but a final ".." gives an empty name rather than
// the part before it: "a/.." does not yield "a". Bytes that are not valid UTF-8 come back as
// U+FFFD.
TEST(FileNameOf, GivesTheLastNormalComponent) {
  struct Case {
    std::string_view path, name;
  } cases[] = {
      {"/a/b/shot.png", "shot.png"},
      {"/a/b/", "b"},
      {"/a/b/.", "b"},
      {"a//b//", "b"},
      {"/a/./b/./", "b"},
      {"shot.png", "shot.png"},
      {"/", ""},
      {"", ""},
      {".", ""},
      {"a/..", ""},
      {"..", ""},
      {"/a/caf\xC3\xA9", "caf\xC3\xA9"},
      {"/a/\xFF.png", "\xEF\xBF\xBD.png"},
      {"/a/x\xE2\x82", "x\xEF\xBF\xBD"},                            // a cut-off sequence is one U+FFFD
      {"/a/\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three
  };
  for (const Case& c : cases) EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
}

// Every test here talks to the fake command through files that share the prefix in KV_TEST_RUN.
// The command stays alive until a test creates the gate file, which makes "started" and "finished"
// two separate moments.
class OpenFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, since the pointer from getenv may not outlive the setenv below.
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    fs::create_directory(folder_.path() / "bin");
    // Records its pid, waits for the gate, then records its arguments.
    write_file(
        folder_ / "bin/xdg-open",
        "#!/bin/sh\n"
        "echo $$ > \"$KV_TEST_RUN.pid\"\n"
        "while [ ! -e \"$KV_TEST_RUN.gate\" ]; do sleep 0.01; done\n"
        "printf '%s\\n' \"$#\" \"$@\" > \"$KV_TEST_RUN.tmp\" && mv \"$KV_TEST_RUN.tmp\" \"$KV_TEST_RUN.args\"\n");
    // Without the execute bit the PATH search would not start the script.
    fs::permissions(folder_.path() / "bin/xdg-open", fs::perms::owner_all);
    // The fake folder comes first so that it hides an installed xdg-open; the system folders stay
    // for the sleep and mv the script calls.
    setenv("PATH", (folder_ / "bin" + ":/usr/bin:/bin").c_str(), 1);
    // The script writes to run.tmp and renames it to run.args, so a test that sees run.args can
    // read it whole.
    setenv("KV_TEST_RUN", (folder_ / "run").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("KV_TEST_RUN");
  }
  // Tests the condition before the first sleep, then every 10 ms, so it gives up after about ten
  // seconds.
  static bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10)))
      if (done()) return true;
    return false;
  }
  // A file that cannot be opened reads as an empty string.
  std::string run(const std::string& suffix) const {
    std::ifstream in(folder_ / ("run" + suffix));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ScratchFolder folder_;
  std::string saved_path_;
};

TEST_F(OpenFolder, CreatesTheFolderAndStartsXdgOpenWithoutWaiting) {
  std::string target = folder_ / "shots/deep";
  ASSERT_TRUE(open_folder(target));  // the fake command is still waiting for its gate here
  EXPECT_TRUE(fs::is_directory(target));
  write_file(folder_ / "run.gate", "");
  ASSERT_TRUE(wait_for([&] { return fs::exists(folder_ / "run.args"); }));
  // The script prints its argument count first, so the leading 1 shows that the path arrived as
  // one argument.
  EXPECT_EQ(run(".args"), "1\n" + target + "\n");

  // The finished command is reaped: its process entry goes away rather than stay a zombie.
  std::string pid = run(".pid");
  // With nothing but newlines the search returns npos, npos + 1 is 0, and the whole string is
  // erased.
  pid.erase(pid.find_last_not_of('\n') + 1);
  // An empty pid would make the path below "/proc/", which always exists, and the wait would run
  // to its end.
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(wait_for([&] { return !fs::exists("/proc/" + pid); })) << "process " << pid << " was not reaped";
}

TEST_F(OpenFolder, PassesALeadingDashAsAPathNotAnOption) {
  fs::path previous = fs::current_path();
  // A leading dash needs a relative path, and that resolves against the process-wide current
  // folder.
  fs::current_path(folder_.path());
  auto opened = open_folder("-shots");
  // Restored before the first ASSERT, so a failure cannot leave later tests in the scratch folder.
  fs::current_path(previous);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(fs::is_directory(folder_.path() / "-shots"));
  write_file(folder_ / "run.gate", "");
  ASSERT_TRUE(wait_for([&] { return fs::exists(folder_ / "run.args"); }));
  // The "./" in front keeps the path the same but stops the command from reading it as an option.
  EXPECT_EQ(run(".args"), "1\n./-shots\n");
}

TEST_F(OpenFolder, ReportsWhatStopsIt) {
  write_file(folder_ / "plain", "x");
  auto blocked = open_folder(folder_ / "plain");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");

  // PATH now names a folder that does not exist, so neither the fake command nor a real one can be
  // found. TearDown puts it back.
  setenv("PATH", (folder_ / "nothing-here").c_str(), 1);
  auto missing = open_folder(folder_ / "shots");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(folder_.path() / "shots"));  // the folder comes first
}

}  // namespace
}  // namespace kv::output
