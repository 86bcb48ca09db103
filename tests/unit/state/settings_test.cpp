/*
 * Checks how the settings record is written as JSON, how blank text is recognised, and how
 * out-of-range fields are brought back into range. The writer tests compare two forms of the same
 * record: an indented one for the settings file and a compact one for replies. The normalization
 * test builds its records from the defaults under a fake environment, edits them, and compares
 * whole records. When it fails, the settings are printed through the file form, so that writer
 * also serves as the diagnostic output.
 */
#include "state/settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "settings_test_support.h"

namespace kv::state {
namespace {

using test::FakeEnvironment;

// Gives each test its own environment with only HOME set here. The default save folder is derived
// from it, which is why the expected texts contain /nonexistent-kv/ada/Pictures/Korvendal.
FakeEnvironment home_env() {
  FakeEnvironment env;
  env.variables["HOME"] = "/nonexistent-kv/ada";
  return env;
}

TEST(SettingsForms, DefaultRecordInTheFileFormAndTheReplyForm) {
  auto env = home_env();
  Settings s = default_settings(env);
  // The whole text is compared, so key order, the two-space indent and the missing newline after
  // the closing brace are all part of the expected form.
  EXPECT_EQ(settings_to_file_text(s),
            "{\n"
            "  \"shortcut\": \"Control+Backquote\",\n"
            "  \"copy_to_clipboard\": true,\n"
            "  \"save_enabled\": false,\n"
            "  \"open_editor\": false,\n"
            "  \"save_dir\": \"/nonexistent-kv/ada/Pictures/Korvendal\",\n"
            "  \"filename_pattern\": \"korvendal-{yyyy}{MM}{dd}-{HH}{mm}{ss}\",\n"
            "  \"image_format\": \"png\",\n"
            "  \"jpeg_quality\": 90,\n"
            "  \"show_toast\": true,\n"
            "  \"autostart\": false,\n"
            "  \"show_tray_icon\": true,\n"
            "  \"first_run_done\": false,\n"
            "  \"auto_check_updates\": true,\n"
            "  \"skipped_version\": \"\"\n"
            "}");
  // Same keys in the same order as the file form, but with no white space between tokens. A new or
  // renamed field has to be changed in both expected texts.
  EXPECT_EQ(settings_to_reply_json(s),
            R"({"shortcut":"Control+Backquote","copy_to_clipboard":true,"save_enabled":false,"open_editor":false,)"
            R"("save_dir":"/nonexistent-kv/ada/Pictures/Korvendal",)"
            R"("filename_pattern":"korvendal-{yyyy}{MM}{dd}-{HH}{mm}{ss}","image_format":"png","jpeg_quality":90,)"
            R"("show_toast":true,"autostart":false,"show_tray_icon":true,"first_run_done":false,)"
            R"("auto_check_updates":true,"skipped_version":""})");
}

TEST(SettingsForms, TextsAreEscapedOnlyWhereJsonNeedsIt) {
  Settings s;
  // The quote and the backslash each gain a backslash; the slash is legal unescaped in JSON and
  // must stay bare, giving a\"b\\c/d.
  s.shortcut = "a\"b\\c/d";
  s.save_dir = std::string("\x01\x1f\b\t\n\f\r\x7f", 8);
  s.filename_pattern = "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80";  // é ✓ 😀 stay as UTF-8
  s.skipped_version = std::string("\0x", 2);
  s.jpeg_quality = 7;
  s.copy_to_clipboard = false;
  s.autostart = true;
  std::string file = settings_to_file_text(s);
  // The searches include the line's indent, comma and newline, so they match a complete line and
  // cannot be satisfied by part of another value.
  EXPECT_NE(file.find("\n  \"shortcut\": \"a\\\"b\\\\c/d\",\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\n  \"save_dir\": \"\\u0001\\u001f\\b\\t\\n\\f\\r\x7f\",\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\n  \"filename_pattern\": \"\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80\",\n"), std::string::npos);
  EXPECT_NE(file.find("\n  \"jpeg_quality\": 7,\n"), std::string::npos);
  EXPECT_NE(file.find("\n  \"copy_to_clipboard\": false,\n"), std::string::npos);
  EXPECT_NE(file.find("\n  \"autostart\": true,\n"), std::string::npos);
  // The last field carries no comma, and nothing may follow the closing brace.
  EXPECT_TRUE(file.ends_with("\n  \"skipped_version\": \"\\u0000x\"\n}")) << file;
  std::string reply = settings_to_reply_json(s);
  // The literal is split because the escapes must remain as typed backslash sequences, which a raw
  // string gives, while 0x7f must be a real byte, which needs an ordinary string.
  EXPECT_NE(reply.find(R"("save_dir":"\u0001\u001f\b\t\n\f\r)"
                       "\x7f"
                       R"(",)"),
            std::string::npos)
      << reply;
  // The values set above contain no space, and their newline is written as an escape, so a raw
  // space or newline found here could only come from layout.
  EXPECT_EQ(reply.find_first_of(" \n"), std::string::npos);
}

// Blank means that no character other than white space is present, so the empty text counts as
// blank. The check has to recognise whole UTF-8 sequences: C2 85 and C2 A0 are blank, but C2 alone
// is not. The NUL case is a view with an explicit length of 1, since without it the view would be
// empty and therefore blank.
TEST(SettingsText, BlankMeansOnlyUnicodeWhiteSpace) {
  // E2 80 80 and E2 80 8A are U+2000 and U+200A, the two ends of a run of space characters.
  // U+200B, just past the end, is among the refused texts below.
  for (const char* blank :
       {"", " ", "\t\n\v\f\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", " \xE3\x80\x80\t\xC2\xA0 "})
    EXPECT_TRUE(is_blank_text(blank)) << testing::PrintToString(blank);
  // Zero-width space, byte-order mark, Mongolian vowel separator, U+2000's
  // neighbours, a stray byte and a NUL are not white space.
  for (std::string_view text :
       {std::string_view(" x "), std::string_view("\xE2\x80\x8B"), std::string_view("\xEF\xBB\xBF"),
        std::string_view("\xE1\xA0\x8E"), std::string_view("\xE2\x80\x8C"), std::string_view("\xE2\x81\xA0"),
        std::string_view("\xC2"), std::string_view("\xFF"), std::string_view("\0", 1)})
    EXPECT_FALSE(is_blank_text(text)) << testing::PrintToString(std::string(text));
}

// Whole records are compared, so a case also fails if normalization disturbs a field it was not
// meant to touch.
TEST(SettingsNormalization, BringsEachFieldWithinItsInvariant) {
  auto env = home_env();
  const std::string default_dir = default_save_dir(env);
  struct Case {
    const char* name;
    // Both functions edit a fresh default record. An empty `expected` therefore means that the
    // given value was replaced by the default.
    std::function<void(Settings&)> given, expected;
  };
  // Quality is clamped to 10..100, not reset: 9 becomes 10 and 101 becomes 100, never the default
  // 90. Format names match exactly, so "JPG" falls back to png. "~" stands for HOME only alone or
  // before a slash; "~ada/shots" counts as relative and yields the default folder. The NUL case
  // passes length 8, or the text would shrink to the valid "/tmp/a". With clipboard, saving and
  // editor all off, the default record returns, which turns the clipboard on again; one output
  // left on is enough.
  const Case cases[] = {
      {"jpg stays", [](Settings& s) { s.image_format = "jpg"; }, [](Settings& s) { s.image_format = "jpg"; }},
      {"JPG is png", [](Settings& s) { s.image_format = "JPG"; }, [](Settings&) {}},
      {"jpeg is png", [](Settings& s) { s.image_format = "jpeg"; }, [](Settings&) {}},
      {"empty format is png", [](Settings& s) { s.image_format = ""; }, [](Settings&) {}},
      {"quality 0", [](Settings& s) { s.jpeg_quality = 0; }, [](Settings& s) { s.jpeg_quality = 10; }},
      {"quality 9", [](Settings& s) { s.jpeg_quality = 9; }, [](Settings& s) { s.jpeg_quality = 10; }},
      {"quality 10", [](Settings& s) { s.jpeg_quality = 10; }, [](Settings& s) { s.jpeg_quality = 10; }},
      {"quality 100", [](Settings& s) { s.jpeg_quality = 100; }, [](Settings& s) { s.jpeg_quality = 100; }},
      {"quality 101", [](Settings& s) { s.jpeg_quality = 101; }, [](Settings& s) { s.jpeg_quality = 100; }},
      {"quality 255", [](Settings& s) { s.jpeg_quality = 255; }, [](Settings& s) { s.jpeg_quality = 100; }},
      {"spaces pattern", [](Settings& s) { s.filename_pattern = "   "; }, [](Settings&) {}},
      {"unicode blank pattern", [](Settings& s) { s.filename_pattern = "\xE3\x80\x80\xE2\x80\xA8\t"; },
       [](Settings&) {}},
      {"pattern kept untrimmed", [](Settings& s) { s.filename_pattern = " shot "; },
       [](Settings& s) { s.filename_pattern = " shot "; }},
      {"zero-width space is not blank", [](Settings& s) { s.filename_pattern = "\xE2\x80\x8B"; },
       [](Settings& s) { s.filename_pattern = "\xE2\x80\x8B"; }},
      {"empty save_dir", [](Settings& s) { s.save_dir = ""; }, [](Settings&) {}},
      {"blank save_dir", [](Settings& s) { s.save_dir = "\xC2\xA0 "; }, [](Settings&) {}},
      {"save_dir kept untrimmed", [](Settings& s) { s.save_dir = "/tmp "; }, [](Settings& s) { s.save_dir = "/tmp "; }},
      // The working folder of a program started from a menu means nothing to
      // the user: a relative folder is the default one, and "~" is the home.
      {"save_dir ~/", [](Settings& s) { s.save_dir = "~/shots"; },
       [](Settings& s) { s.save_dir = "/nonexistent-kv/ada/shots"; }},
      {"save_dir ~", [](Settings& s) { s.save_dir = "~"; }, [](Settings& s) { s.save_dir = "/nonexistent-kv/ada"; }},
      {"save_dir relative", [](Settings& s) { s.save_dir = "shots/new"; }, [](Settings&) {}},
      {"save_dir ~user", [](Settings& s) { s.save_dir = "~ada/shots"; }, [](Settings&) {}},
      {"save_dir with a leading space", [](Settings& s) { s.save_dir = " /tmp"; }, [](Settings&) {}},
      {"save_dir with a NUL", [](Settings& s) { s.save_dir = std::string("/tmp/a\0b", 8); }, [](Settings&) {}},
      // Escape, with any modifiers, ends a capture: it can never start one.
      {"Escape shortcut", [](Settings& s) { s.shortcut = "Escape"; }, [](Settings&) {}},
      {"Shift+Escape shortcut", [](Settings& s) { s.shortcut = "Shift+Escape"; }, [](Settings&) {}},
      {"escape in lower case", [](Settings& s) { s.shortcut = "control+escape"; }, [](Settings&) {}},
      {"another shortcut stays", [](Settings& s) { s.shortcut = "Control+Shift+KeyS"; },
       [](Settings& s) { s.shortcut = "Control+Shift+KeyS"; }},
      {"no output", [](Settings& s) { s.copy_to_clipboard = false; }, [](Settings&) {}},
      {"save alone", [](Settings& s) { s.copy_to_clipboard = false, s.save_enabled = true; },
       [](Settings& s) { s.copy_to_clipboard = false, s.save_enabled = true; }},
      {"editor alone", [](Settings& s) { s.copy_to_clipboard = false, s.open_editor = true; },
       [](Settings& s) { s.copy_to_clipboard = false, s.open_editor = true; }},
      {"shortcut and skipped version untouched", [](Settings& s) { s.shortcut = " ", s.skipped_version = " "; },
       [](Settings& s) { s.shortcut = " ", s.skipped_version = " "; }},
  };
  for (const auto& c : cases) {
    Settings given = default_settings(env), expected = default_settings(env);
    c.given(given);
    c.expected(expected);
    Settings out = normalize_settings(given, env);
    // The case name tells which row failed, and the printed record shows what normalization made
    // of it.
    EXPECT_EQ(out, expected) << c.name << "\n" << settings_to_file_text(out);
  }
  // The defaults must pass through unchanged. Rows with an empty `expected` depend on this, as
  // they compare the result with a default record that was not normalized.
  EXPECT_EQ(normalize_settings(default_settings(env), env), default_settings(env));
  EXPECT_EQ(default_settings(env).save_dir, default_dir);
}

}  // namespace
}  // namespace kv::state
