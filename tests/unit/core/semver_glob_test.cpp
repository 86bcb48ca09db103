/*
 * Pins down two small parsers that report failure through their result instead of throwing:
 * semantic versions, which are parsed, printed back and ordered, and glob patterns, which are
 * parsed once and then matched against window labels. Both tests of refusal matter as much as
 * those of success, since callers test the result before using it.
 */
#include <gtest/gtest.h>

#include "core/glob.h"
#include "core/semver.h"

namespace kv {
namespace {

TEST(SemVer, ParsesAndPrintsBack) {
  for (std::string_view text : {"0.3.1", "1.0.0-alpha.1", "2.10.3+build.7", "1.2.3-rc.1+sha.abc", "0.0.0"}) {
    auto v = SemVer::parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v->to_string(), text);
  }
  auto v = SemVer::parse("0.3.1");
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 3u);
  EXPECT_EQ(v->patch, 1u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_TRUE(v->build.empty());
}

// The last text exceeds 64 bits: it is about 10^20, while the limit is near 1.8 * 10^19. Leading
// zeros are refused in the core numbers and in numeric pre-release parts.
TEST(SemVer, RefusesMalformedTexts) {
  for (std::string_view text : {"0.3", "v0.3.1", "1", "", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.x",
                                "1..3", "1.2.3-a..b", "99999999999999999999.0.0"})
    EXPECT_FALSE(SemVer::parse(text)) << text;
}

TEST(SemVer, OrdersByPrecedence) {
  // Neighbours differ by one rule at a time: beta.2 comes before beta.11 because numeric parts
  // compare as numbers, and 1.0.0-rc.1 before 1.0.0 because a pre-release precedes its release.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                             "1.1.0",       "2.0.0",         "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(*SemVer::parse(ascending[i]), *SemVer::parse(ascending[i + 1])) << ascending[i];
  // Build metadata takes no part in equality, though to_string keeps it.
  EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
}

TEST(Glob, MatchesLabels) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  } cases[] = {
      {"*", "settings", true},
      {"*", "", true},
      {"*", "overlay-3", true},
      {"editor-*", "editor-12", true},
      {"editor-*", "editor", false},
      {"overlay-?", "overlay-1", true},
      {"overlay-?", "overlay-12", false},
      {"[se]*", "settings", true},
      {"[!se]*", "settings", false},
      {"overlay-[0-9]", "overlay-7", true},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"*-*", "editor-1", true},
      {"settings", "settings", true},
      {"settings", "Settings", false},
  };
  for (const auto& c : cases) {
    auto g = GlobPattern::parse(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
  // An unclosed bracket and a trailing backslash are parse errors, not literal characters.
  EXPECT_FALSE(GlobPattern::parse("[abc"));
  EXPECT_FALSE(GlobPattern::parse("abc\\"));
}

}  // namespace
}  // namespace kv
