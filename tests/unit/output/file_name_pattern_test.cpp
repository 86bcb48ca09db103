/*
 * Checks how a pattern becomes a file name: tokens are filled from an instant and an image size,
 * unsuitable characters become underscores, and the ends are trimmed, with a fixed name when
 * nothing is left. Tests call expand, which supplies a sample instant and size unless told
 * otherwise. The time zone lives in the TZ variable, shared by the whole process, so the fixture
 * resets it around each test.
 */
#include "output/file_name_pattern.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kv::output {
namespace {

using namespace std::chrono;

// 2025-03-07 14:05:09.026 in the zone set by the fixture (UTC).
const sys_time<milliseconds> example = sys_days{2025y / March / 7} + 14h + 5min + 9s + 26ms;

class FileNamePattern : public ::testing::Test {
 protected:
  void SetUp() override { set_zone("UTC0"); }
  void TearDown() override { set_zone("UTC0"); }
  // The expansion itself must notice a changed TZ.
  static void set_zone(const char* zone) { setenv("TZ", zone, 1); }
  // The instant comes before the size here, unlike in the real function, so tests can vary the
  // time alone.
  static std::string expand(std::string_view pattern, system_clock::time_point at = example, std::uint32_t w = 1920,
                            std::uint32_t h = 1080) {
    return expand_file_name_pattern(pattern, w, h, at);
  }
};

// Tokens are case-sensitive and unknown ones stay as typed. In {{ss}} only the inner token is
// replaced, which leaves {09}.
TEST_F(FileNamePattern, ExpandsTokensAtOneInstant) {
  struct Case {
    std::string_view pattern, name;
  } cases[] = {
      {"korvendal-{yyyy}{MM}{dd}-{HH}{mm}{ss}", "korvendal-20250307-140509"},
      {"{date}_{time}.{ms}", "2025-03-07_14-05-09.026"},
      {"{yy}{MM}{dd} {w}x{h}", "250307 1920x1080"},
      {"{HH}:{mm}", "14_05"},
      {"shots/{yyyy}", "shots_2025"},
      {"{HH}{HH}", "1414"},
      {"{YYYY} {foo} {M}", "{YYYY} {foo} {M}"},
      {".{w}x{h}.", "1920x1080"},
      {"a:b*c?d", "a_b_c_d"},
      {"\"<>|\\", "_____"},
      {"{{ss}}", "{09}"},
      {"{ms}{ms}", "026026"},
      {"Écran 画面 {dd}", "Écran 画面 07"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand(c.pattern), c.name) << c.pattern;
}

// Replacement comes first, then one trim of white space, then one of dots. So " .name. " loses
// both, while ". name ." keeps its inner spaces because no second space trim follows.
TEST_F(FileNamePattern, ReplacesControlCharactersAndTrimsSpaceThenDots) {
  struct Case {
    std::string_view pattern, name;
  } cases[] = {
      {"", "korvendal"},
      {"   ", "korvendal"},
      {"...", "korvendal"},
      {" . ", "korvendal"},
      {"\tname", "_name"},  // a tab is replaced, not trimmed
      {"a\nb\x7f"
       "c",
       "a_b_c"},
      {". name .", " name "},                    // the dots shield the spaces
      {"\xC2\xA0name\xC2\xA0", "name"},          // no-break space is trimmed
      {"\xC2\x85name\xC2\x85", "_name_"},        // U+0085 is a control character
      {"\xE3\x80\x80name\xE2\x80\xAF", "name"},  // ideographic and narrow no-break space
      {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},  // zero-width space is not white space
      {" .name. ", "name"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand(c.pattern), c.name) << c.pattern;
}

TEST_F(FileNamePattern, WritesFieldsWithTheirPadding) {
  EXPECT_EQ(expand("{HH}", sys_days{2025y / March / 7} + 21h), "21");
  EXPECT_EQ(expand("{yy}", sys_days{2005y / January / 2}), "05");
  EXPECT_EQ(expand("{ms}", example + microseconds(900)), "026");  // truncated, not rounded
  EXPECT_EQ(expand("{ms}", sys_days{2025y / March / 7} + 5ms), "005");
  EXPECT_EQ(expand("{w}x{h}", example, 0, 7), "0x7");
  EXPECT_EQ(expand("{w}", example, 4294967295u, 1), "4294967295");
  // Before 1970 the millisecond still counts up within its second.
  EXPECT_EQ(expand("{date} {time}.{ms}", sys_days{1969y / December / 31} + 23h + 59min + 59s + 250ms),
            "1969-12-31 23-59-59.250");
}

// POSIX zone offsets count westward: EST5 turns 14 into 09, and XYZ-12 runs into the next day at
// 02.
TEST_F(FileNamePattern, FollowsTheZoneInTz) {
  set_zone("EST5");
  EXPECT_EQ(expand("{date} {HH}"), "2025-03-07 09");
  set_zone("JST-9");
  EXPECT_EQ(expand("{date} {HH}"), "2025-03-07 23");
  set_zone("XYZ-12");
  EXPECT_EQ(expand("{date} {HH}"), "2025-03-08 02");
}

// The second may tick over during the call, so a match with the reading before or after is
// accepted.
TEST_F(FileNamePattern, ReadsTheClockWhenNoInstantIsGiven) {
  auto before = floor<seconds>(system_clock::now());
  std::string name = expand_file_name_pattern("{date} {time}", 1, 1);
  auto after = floor<seconds>(system_clock::now());
  EXPECT_TRUE(name == expand("{date} {time}", before) || name == expand("{date} {time}", after)) << name;
}

}  // namespace
}  // namespace kv::output
