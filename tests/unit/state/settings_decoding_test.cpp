/*
 * Checks the decoding of settings text into a record: a valid text is laid over base values, an
 * invalid one is refused as a whole with a reason. Tables of texts cover what is refused, what is
 * accepted and how the errors are worded. One reader takes raw text, the other JSON that is
 * already parsed, and both must agree on results and reasons. Both writers must produce text that
 * either reader turns back into the same record.
 */
#include "state/settings_decoding.h"

#include <gtest/gtest.h>

#include <functional>

#include "settings_test_support.h"

namespace kv::state {
namespace {

// The values that fields keep when a text does not name them. The save folder is filled in so that
// a decoder which started from a blank record instead of this one would show up in the
// comparisons.
Settings base() {
  Settings s;
  s.save_dir = "/pictures/Korvendal";
  return s;
}

TEST(SettingsDecoding, InvalidTextsAreRefusedWhole) {
  using namespace std::string_literals;
  // The cases are std::string and those holding a NUL use the `s` suffix, because a plain literal
  // would be cut at the NUL and `{}` would remain, which is valid. For jpeg_quality, 256 is the
  // first value past a byte, and 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // integer holds.
  const std::string cases[] = {
      "",
      " \n\t\r ",
      "\xEF\xBB\xBF{}",                              // byte-order mark
      "\f{}",                                        // form feed is not JSON white space
      R"({"show_toast":false,"show_toast":false})",  // same key twice
      R"({"zzz":1,"zzz":1})",                        // same unknown key twice
      R"({"show_toast":false,})",                    // trailing comma
      R"(["a",])",
      R"({"shortcut":null})",
      R"({"show_toast":null})",
      R"({"jpeg_quality":null})",
      R"({"jpeg_quality":300})",
      R"({"jpeg_quality":256})",
      R"({"jpeg_quality":90.0})",
      R"({"jpeg_quality":9e1})",
      R"({"jpeg_quality":-1})",
      R"({"jpeg_quality":"90"})",
      R"({"jpeg_quality":18446744073709551616})",
      R"({"show_toast":0})",
      R"({"show_toast":"false"})",
      R"({"shortcut":5})",
      R"({"shortcut":["a"]})",
      R"({"save_dir":{}})",
      "{}{}",
      "{} x",
      "[] []",
      "{}\n/* note */",
      "\"settings\"",
      "90",
      "true",
      "null",
      R"(["s",true,false,false,"d","p","png",90,true,false,true,false,true,"",1])",  // 15 elements
      R"(["s","yes"])",
      R"([["s"]])",
      "{\"shortcut\":\"\xFF\"}",             // not UTF-8
      "{\"shortcut\":\"\xED\xA0\x80\"}",     // an encoded surrogate
      R"({"shortcut":"\ud800"})",            // a lone surrogate escape
      "{\"shortcut\":\"a\nb\"}",             // raw control character
      R"({"shortcut":"Control+Backquote")",  // unfinished
      R"({shortcut:"x"})",
      // Whatever follows a NUL counts too: the text is not one value.
      "{\"first_run_done\": true, \"show_toast\": false}\0garbage"s,
      "{}\0"s,
      "{\"shortcut\":\"a\0b\"}"s,
  };
  for (const auto& text : cases) EXPECT_FALSE(decode_settings_text(text, base())) << testing::PrintToString(text);
}

TEST(SettingsDecoding, ValidTextsChangeOnlyTheFieldsTheyName) {
  struct Case {
    std::string text;
    std::function<void(Settings&)> expected;
  };
  const Case cases[] = {
      {"{}", [](Settings&) {}},
      {"[]", [](Settings&) {}},
      {" \r\n\t{}\r\n\t ", [](Settings&) {}},
      {"{}\n", [](Settings&) {}},
      {R"({"extra":[[{"a":[1,{"b":null}]}],{"c":{}}]})", [](Settings&) {}},
      {R"({"a":{"a":1,"a":2}})", [](Settings&) {}},  // keys inside a skipped value are not members
      {R"({"Show_Toast":false,"show_toast ":false})", [](Settings&) {}},
      {R"({"show_toast":false})", [](Settings& s) { s.show_toast = false; }},
      {R"({"show\u005ftoast":false})", [](Settings& s) { s.show_toast = false; }},
      {R"(["Alt+KeyA",false])", [](Settings& s) { s.shortcut = "Alt+KeyA", s.copy_to_clipboard = false; }},
      {R"({"jpeg_quality":255})", [](Settings& s) { s.jpeg_quality = 255; }},
      {R"({"jpeg_quality":-0})", [](Settings& s) { s.jpeg_quality = 0; }},
      {R"({"jpeg_quality":0,"image_format":"JPG"})", [](Settings& s) { s.jpeg_quality = 0, s.image_format = "JPG"; }},
      {R"({"skipped_version":"1.2.0","x":1,"first_run_done":true})",
       [](Settings& s) { s.skipped_version = "1.2.0", s.first_run_done = true; }},
      {R"({"save_dir":"\u00e9\/x","shortcut":"\ud83d\ude00"})",
       [](Settings& s) { s.save_dir = "\xC3\xA9/x", s.shortcut = "\xF0\x9F\x98\x80"; }},
      {R"(["s",false,true,true,"d","p","jpg",50,false,true,false,true,false,"9.9.9"])",
       [](Settings& s) {
         // In the array form the position picks the field, so the 14 elements follow the order in
         // which the members of Settings are initialised here. Reordering the members would change
         // what such a text means.
         s = {"s", false, true, true, "d", "p", "jpg", 50, false, true, false, true, false, "9.9.9"};
       }},
  };
  for (const auto& c : cases) {
    Settings expected = base();
    c.expected(expected);
    auto decoded = decode_settings_text(c.text, base());
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, expected) << c.text;
  }
}

TEST(SettingsDecoding, BothFormsReadBackWhatWasWritten) {
  // The strings hold what a writer has to escape or pass through unharmed: a quote, a backslash,
  // control characters, non-ASCII text and outer spaces. The last one is built with an explicit
  // length of 3, since otherwise it would end at its NUL and be just `v`.
  Settings s{"Shift+Alt+\"K\"\\",
             false,
             true,
             true,
             "/m\xC3\xBCnchen/\x01\t",
             " {date} ",
             "jpg",
             255,
             false,
             true,
             false,
             true,
             false,
             std::string("v\0\x1f", 3)};
  // Each writer's text goes through both readers, so four combinations must give the record back.
  for (const auto& text : {settings_to_file_text(s), settings_to_reply_json(s)}) {
    auto back = decode_settings_text(text, base());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
    auto parsed = settings_from_json(nlohmann::json::parse(text), base());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, s);
  }
}

TEST(SettingsDecoding, ParsedArgumentFollowsTheSameRules) {
  using nlohmann::json;
  auto from = [](const char* text) { return settings_from_json(json::parse(text), base()); };
  EXPECT_EQ(*from("{}"), base());
  EXPECT_EQ(from(R"({"show_toast":false,"unknown":[1]})")->show_toast, false);
  EXPECT_EQ(from(R"(["k"])")->shortcut, "k");
  EXPECT_EQ(from(R"({"jpeg_quality":255})")->jpeg_quality, 255);
  // -0 is the integer 0 for a page and for the file alike.
  for (auto minus_zero : {from(R"({"jpeg_quality":-0})"), decode_settings_text(R"({"jpeg_quality":-0})", base())}) {
    ASSERT_TRUE(minus_zero) << minus_zero.error();
    EXPECT_EQ(minus_zero->jpeg_quality, 0);
  }

  // The wording separates two kinds of error. An integer outside 0 to 255, such as 300 or -3, is
  // an invalid value, while 90.5 is an invalid type because it is not an integer at all. For the
  // array the limit is 14 elements, and this one has 15.
  const std::pair<const char*, const char*> refused[] = {
      {R"("text")", R"(invalid type: string "text", expected struct Settings)"},
      {"7", "invalid type: integer `7`, expected struct Settings"},
      {"null", "invalid type: null, expected struct Settings"},
      {R"({"shortcut":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"autostart":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"jpeg_quality":300})", "invalid value: integer `300`, expected u8"},
      {R"({"jpeg_quality":-3})", "invalid value: integer `-3`, expected u8"},
      {R"({"jpeg_quality":90.5})", "invalid type: floating point `90.5`, expected u8"},
      {R"({"save_dir":[]})", "invalid type: sequence, expected a string"},
      {R"(["s",true,false,false,"d","p","png",90,true,false,true,false,true,"",1])",
       "invalid length, expected struct Settings with at most 14 elements"},
  };
  for (const auto& [text, reason] : refused) {
    auto r = from(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), reason);
    // The file reader gives the same reason for the same value.
    auto t = decode_settings_text(text, base());
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error(), reason);
  }
}

}  // namespace
}  // namespace kv::state
