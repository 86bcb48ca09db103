/*
 * Checks how an update server's answer becomes one of three outcomes: an error, nothing newer, or
 * a record of the release to offer. Most cases pass a status and a body through one helper that
 * fixes the running version and the source, so the outcome depends on the response alone. The
 * publication date and the release notes have rules of their own, which are also tested directly.
 * No network is used; the bodies are literals or are put together here.
 */
#include "updates/manifest.h"

#include <gtest/gtest.h>

namespace kv::updates {
namespace {

// The version that the manifests are compared with: 0.3.1 itself and anything lower yield no
// update. The parse result is dereferenced unchecked, so the literal must remain a valid semantic
// version.
const SemVer kRunning = *SemVer::parse("0.3.1");

// The result has two layers. An error means the response was refused, a success holding an empty
// optional means nothing newer, and only a success holding a value carries a release.
Result<std::optional<UpdateRecord>> read(long status, std::string_view body) {
  return read_manifest_response(status, body, kRunning, UpdateSource{"https://h/korvendal/latest.json", "key", {}});
}

// `keys` is pasted in as it stands, so it must be one or more complete JSON members, joined by
// commas when there are several.
std::string platforms(std::string_view version, std::string_view keys) {
  return std::string(R"({"version":")") + std::string(version) + R"(","platforms":{)" + std::string(keys) + "}}";
}
// The two entries differ in their addresses, so the address in the result tells which one was
// chosen.
constexpr std::string_view kPlain = R"("linux-x86_64":{"url":"https://h/plain.tar.gz","signature":"plain-sig"})";
constexpr std::string_view kFolder =
    R"("linux-x86_64-folder":{"url":"https://h/folder.tar.gz","signature":"folder-sig"})";

TEST(Manifest, OutcomesOfTheResponses) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    // The part after "url:" must equal the chosen address; the part after "fail:" need only occur
    // somewhere in the error text.
    std::string outcome;  // "none", "url:{url}", or "fail:{text part}"
  };
  // 204 and 404 are settled by the status, even with an empty body. The folder entry wins although
  // the plain one is written first. A url and signature at the top level serve when there is no
  // platforms object. By semantic version order 0.3.1-beta.2 is below 0.3.1 and gives nothing,
  // while 0.4.0-rc.1 is above it and is offered. Bodies with a NUL are built with explicit
  // lengths, as a bare literal would be cut off there.
  const Case cases[] = {
      {"204 means nothing newer", 204, "", "none"},
      {"404 fails naming the status", 404, "", "fail:status 404"},
      {"500 fails naming the status", 500, "{}", "fail:status 500"},
      {"bad JSON", 200, "{\"version\":", "fail:not valid JSON"},
      {"not an object", 200, "[1]", "fail:JSON"},
      {"missing version", 200, R"({"url":"https://h/p","signature":"s"})", "fail:missing `version`"},
      {"version not a string", 200, R"({"version":4,"url":"https://h/p","signature":"s"})", "fail:JSON"},
      {"version not semantic", 200, R"({"version":"4.0","url":"https://h/p","signature":"s"})", "fail:JSON"},
      {"only the plain key", 200, platforms("0.4.0", kPlain), "url:https://h/plain.tar.gz"},
      {"both keys: the folder kind wins", 200, platforms("0.4.0", std::string(kPlain) + "," + std::string(kFolder)),
       "url:https://h/folder.tar.gz"},
      {"another platform only", 200, platforms("0.4.0", R"("darwin-x86_64":{"url":"https://h/m","signature":"s"})"),
       "fail:no package for this platform"},
      {"entry without signature", 200, platforms("0.4.0", R"("linux-x86_64":{"url":"https://h/m"})"),
       "fail:missing `signature`"},
      {"top-level url and signature", 200, R"({"version":"0.4.0","url":"https://h/top","signature":"s"})",
       "url:https://h/top"},
      {"top-level without url", 200, R"({"version":"0.4.0","signature":"s"})",
       "fail:the `url` field was not set on the updater response"},
      {"top-level without signature", 200, R"({"version":"0.4.0","url":"https://h/top"})",
       "fail:the `signature` field was not set on the updater response"},
      {"equal version", 200, platforms("0.3.1", kPlain), "none"},
      {"lower version", 200, platforms("0.2.9", kPlain), "none"},
      {"higher patch", 200, platforms("0.3.2", kPlain), "url:https://h/plain.tar.gz"},
      {"pre-release of the running version is lower", 200, platforms("0.3.1-beta.2", kPlain), "none"},
      {"pre-release of the next version is higher", 200, platforms("0.4.0-rc.1", kPlain), "url:https://h/plain.tar.gz"},
      {"201 is read like 200", 201, platforms("1.0.0", kPlain), "url:https://h/plain.tar.gz"},
      {"bad pub_date", 200, R"({"version":"0.4.0","url":"https://h/t","signature":"s","pub_date":"yesterday"})",
       "fail:pub_date"},
      {"notes not a string", 200, R"({"version":"0.4.0","url":"https://h/t","signature":"s","notes":["x"]})",
       "fail:`notes`"},
      // The whole body is one value: only white space may follow it.
      {"white space after the value", 200, platforms("0.4.0", kPlain) + " \t\r\n ", "url:https://h/plain.tar.gz"},
      {"a NUL and text after the value", 200,
       platforms("0.4.0", kPlain) + std::string("\0", 1) + R"({"version":"9.9.9","url":"https://evil/x"})",
       "fail:not valid JSON"},
      {"a NUL alone after the value", 200, platforms("0.4.0", kPlain) + std::string("\0", 1), "fail:not valid JSON"},
      {"a NUL inside the white space", 200, platforms("0.4.0", kPlain) + std::string(" \0 ", 3), "fail:not valid JSON"},
      {"a second value", 200, platforms("0.4.0", kPlain) + "{}", "fail:not valid JSON"},
      {"text after the value", 200, platforms("0.4.0", kPlain) + " trailing", "fail:not valid JSON"},
      {"other bytes after the value", 200, platforms("0.4.0", kPlain) + "\x1A\xFF", "fail:not valid JSON"},
      // A null stands for an optional key that is not there.
      {"null notes and date", 200,
       R"({"version":"0.4.0","url":"https://h/t","signature":"s","notes":null,"pub_date":null})", "url:https://h/t"},
      {"null version", 200, R"({"version":null,"url":"https://h/t","signature":"s"})", "fail:`version`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.status, c.body);
    // The success of the response is asserted before its optional is looked into, as a refused
    // response has no optional to read.
    if (c.outcome == "none") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(r->has_value());
    } else if (c.outcome.starts_with("url:")) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(r->has_value());
      // Skips the four characters of "url:".
      EXPECT_EQ((*r)->url, c.outcome.substr(4));
    } else if (r) {
      // Reached when a response that should be refused succeeds, whether it offered a release or
      // reported nothing newer.
      ADD_FAILURE() << "accepted";
    } else {
      // Skips the five characters of "fail:".
      EXPECT_NE(r.error().find(c.outcome.substr(5)), std::string::npos) << r.error();
    }
  }
}

TEST(Manifest, ANewerReleaseCarriesItsPrintedVersionNotesDateAndSource) {
  auto r = read(200, R"({"version":"v1.2.0","notes":"  Faster\n","pub_date":"2025-03-01T00:30:00+02:00",
                        "platforms":{"linux-x86_64":{"url":"https://h/p.tar.gz","signature":"c2ln"}}})");
  // A leading "v" is no semantic version.
  ASSERT_FALSE(r);
  // The \n inside the raw string is a JSON escape, which the parser turns into the real newline
  // expected below. 1.2.0 is above the running 0.3.1, and the build suffix must survive in the
  // printed version.
  r = read(200, R"({"version":"1.2.0+build.7","notes":"  Faster\n","pub_date":"2025-03-01T00:30:00+02:00",
                   "platforms":{"linux-x86_64":{"url":"https://h/p.tar.gz","signature":"c2ln"}}})");
  // The first test is for an error, the second for an empty optional. The message is chosen the
  // same way, so error() is called only on a failed result.
  ASSERT_TRUE(r && *r) << (r ? "nothing newer" : r.error());
  const UpdateRecord& u = **r;
  EXPECT_EQ(u.version, "1.2.0+build.7");
  EXPECT_EQ(u.notes, "  Faster\n");  // kept as written
  ASSERT_TRUE(u.pub_date);
  // The day as written in its own offset; the same moment in UTC is 22:30 on 28 February.
  EXPECT_EQ(u.pub_date->text(), "2025-03-01");
  EXPECT_EQ(u.signature, "c2ln");
  // The source given to the reader comes back inside the record, so the key travels with the
  // release it belongs to.
  EXPECT_EQ(u.source.public_key, "key");

  // Leaving the optional keys out and setting them to null must give the same record.
  for (const char* body : {R"({"version":"1.2.0","url":"https://h/t","signature":"s"})",
                           R"({"version":"1.2.0","url":"https://h/t","signature":"s","notes":null,"pub_date":null})"}) {
    SCOPED_TRACE(body);
    r = read(200, body);
    ASSERT_TRUE(r && *r) << (r ? "nothing newer" : r.error());
    EXPECT_FALSE((*r)->notes);
    EXPECT_FALSE((*r)->pub_date);
  }
}

// The day is taken from the text without converting to UTC, so the offset never shifts it, but an
// offset must still be present.
TEST(Manifest, PublicationDaysStayInTheirWrittenOffset) {
  struct Case {
    const char* text;
    const char* day;  // null: refused
  };
  // Lower-case t and z are accepted, and the year is printed without leading zeros, so 0999
  // becomes 999. 29 February passes in 2024, a leap year, and is refused in 2025. Hour 24, an
  // offset without its colon and a trailing space are refused too.
  const Case cases[] = {
      {"2025-03-01T00:30:00+02:00", "2025-03-01"},  // 2025-02-28 in UTC
      {"2025-03-09T10:00:00Z", "2025-03-09"},
      {"2025-12-31T23:59:59.123-11:30", "2025-12-31"},
      {"2024-02-29t08:00:00z", "2024-02-29"},
      {"0999-01-05T00:00:00Z", "999-01-05"},
      {"2025-02-29T00:00:00Z", nullptr},
      {"2025-03-01T00:30:00", nullptr},
      {"2025-03-01", nullptr},
      {"2025-13-01T00:00:00Z", nullptr},
      {"2025-03-01T24:00:00Z", nullptr},
      {"2025-03-01T00:00:00+0200", nullptr},
      {"2025-03-01T00:00:00Z ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse_pub_date(c.text);
    if (c.day) {
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(d->text(), c.day);
    } else {
      EXPECT_FALSE(d);
    }
  }
}

// Notes with nothing but white space count as absent, the same as no notes at all. Other notes
// come back exactly as given, with the white space around them kept.
TEST(Manifest, NotesOfWhiteSpaceAreNone) {
  EXPECT_EQ(meaningful_notes(std::nullopt), std::nullopt);
  EXPECT_EQ(meaningful_notes(""), std::nullopt);
  EXPECT_EQ(meaningful_notes(" \n\t\r\n  "), std::nullopt);
  EXPECT_EQ(meaningful_notes("\u00A0\u2003\u3000\n"), std::nullopt);  // Unicode spaces count too
  EXPECT_EQ(meaningful_notes("\n  Fixed a crash  \n"), "\n  Fixed a crash  \n");
  // A leading no-break space does not make the text blank, and it is not trimmed off.
  EXPECT_EQ(meaningful_notes("\u00A0é"), "\u00A0é");
}

}  // namespace
}  // namespace kv::updates
