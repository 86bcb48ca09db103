/*
 * Holds the settings record's rules: its field table, defaults, repair, checks before a save, and
 * JSON writing. normalize_settings() quietly replaces bad values, while check_settings_to_save()
 * changes nothing and answers with a message for the first problem it meets. Both JSON forms come
 * from write_members(), which walks kSettingsFields and differs only in the punctuation passed to
 * it. The size check measures the same text that settings_to_file_text() gives for the file.
 */
#include "state/settings.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "core/utf8_text.h"
#include "platform/accelerator.h"
#include "platform/user_folders.h"

namespace kv::state {

// An entry's index is its place in the array form and its bit in the text reader's duplicate
// check, so reordering the table changes what an array of settings means.
const std::array<SettingsField, kSettingsFieldCount> kSettingsFields = {{
    {"shortcut", &Settings::shortcut},
    {"copy_to_clipboard", &Settings::copy_to_clipboard},
    {"save_enabled", &Settings::save_enabled},
    {"open_editor", &Settings::open_editor},
    {"save_dir", &Settings::save_dir},
    {"filename_pattern", &Settings::filename_pattern},
    {"image_format", &Settings::image_format},
    {"jpeg_quality", &Settings::jpeg_quality},
    {"show_toast", &Settings::show_toast},
    {"autostart", &Settings::autostart},
    {"show_tray_icon", &Settings::show_tray_icon},
    {"first_run_done", &Settings::first_run_done},
    {"auto_check_updates", &Settings::auto_check_updates},
    {"skipped_version", &Settings::skipped_version},
}};

Settings default_settings(const UserEnvironment& env) {
  Settings s;
  s.save_dir = default_save_dir(env);
  return s;
}

namespace {

// Length of the white-space character at the start of `text`, or 0. The set is
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000, matched on their UTF-8 bytes.
std::size_t white_space_length(std::string_view text) {
  // Past the end this yields 0, which no sequence below contains, so a character cut short counts
  // as not white space and nothing beyond the view is read.
  auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  unsigned b0 = byte(0), b1 = byte(1), b2 = byte(2);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;
  // U+2003, for instance, is E2 80 83 and falls in the 80..8A range, giving 3.
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;
  return 0;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative; unsigned, they do not pass for
    // control characters below and are copied unchanged.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_value(std::string& out, const Settings& s, const SettingsField& field) {
  // The member pointer's type picks the form: strings are quoted and escaped, flags become true or
  // false, and the remaining type, the 8-bit quality, is written as a plain number.
  std::visit(
      [&](auto member) {
        const auto& value = s.*member;
        using T = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, value);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += value ? "true" : "false";
        } else {
          out += std::to_string(static_cast<unsigned>(value));
        }
      },
      field.member);
}

std::string write_members(const Settings& s, std::string_view open, std::string_view indent, std::string_view colon,
                          std::string_view separator, std::string_view close) {
  std::string out(open);
  for (std::size_t i = 0; i < kSettingsFields.size(); ++i) {
    // The separator goes in front of every member but the first, so no comma trails the last one.
    if (i > 0) out += separator;
    out += indent;
    append_json_string(out, kSettingsFields[i].name);
    out += colon;
    append_value(out, s, kSettingsFields[i]);
  }
  out += close;
  return out;
}

}  // namespace

// Stripping from the front is enough: the first character that is not white space settles the
// answer, and an empty text is blank.
bool is_blank_text(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = white_space_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

namespace {

// The folder a save_dir names, or nothing when it names none that stays
// put: a relative folder would follow whatever folder the program was
// started from. "~" is expanded as a shell would, being what people type.
std::optional<std::string> usable_folder(const std::string& dir, const UserEnvironment& env) {
  // A system call would take the path to end at a NUL and so use a different folder from the one
  // stored.
  if (is_blank_text(dir) || dir.find('\0') != std::string::npos) return std::nullopt;
  if (dir == "~" || dir.starts_with("~/")) {
    auto home = platform::home_folder(env);
    if (!home) return std::nullopt;
    // Trailing slashes go so that the join has just one: home "/home/me/" and "~/Pics" give
    // "/home/me/Pics". A home of "/" counts as empty in the join, so "~/Pics" gives "/Pics" and
    // not "//Pics".
    std::string base = to_utf8_lossy(home->string());
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (dir == "~") return base;
    return (base == "/" ? std::string() : base) + dir.substr(1);
  }
  // Forms such as "~name/x" end here too, since only the plain "~" is expanded.
  if (!dir.starts_with('/')) return std::nullopt;
  return dir;
}

// Counts the bytes that do not continue a UTF-8 sequence, so a two-byte letter such as é counts
// once.
std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

bool is_escape_shortcut(std::string_view shortcut) {
  // A shortcut that does not parse is not an Escape one, so normalize_settings() leaves it as it
  // stands.
  auto parsed = platform::parse_accelerator(shortcut);
  return parsed && parsed->key == platform::Key::Escape;
}

Settings normalize_settings(Settings s, const UserEnvironment& env) {
  // The match is exact: "JPG" and "jpeg" become "png" too.
  if (s.image_format != "jpg") s.image_format = "png";
  // A quality of 5 becomes 10, and 200 becomes 100.
  s.jpeg_quality = std::clamp<std::uint8_t>(s.jpeg_quality, 10, 100);
  if (is_blank_text(s.filename_pattern)) s.filename_pattern = kDefaultFilenamePattern;
  auto folder = usable_folder(s.save_dir, env);
  s.save_dir = folder ? std::move(*folder) : default_save_dir(env);
  // With all three outputs off a capture would leave no result, so the clipboard is switched on.
  if (!s.copy_to_clipboard && !s.save_enabled && !s.open_editor) s.copy_to_clipboard = true;
  if (is_escape_shortcut(s.shortcut)) s.shortcut = kDefaultShortcut;
  return s;
}

std::string settings_too_large_text(std::size_t bytes) {
  return "The settings are too large to save (" + std::to_string(bytes) + " bytes; a settings file holds at most " +
         std::to_string(kMaxSettingsFileBytes) + ")";
}

Status check_settings_to_save(const Settings& s) {
  if (s.save_dir.find('\0') != std::string::npos) return fail("The screenshots folder cannot contain a NUL character");
  if (is_escape_shortcut(s.shortcut))
    return fail("Escape ends a capture, so it cannot start one: choose another shortcut");
  if (character_count(s.filename_pattern) > kMaxPatternCharacters)
    return fail("The file name pattern is too long (at most " + std::to_string(kMaxPatternCharacters) + " characters)");
  if (s.save_dir.size() > kMaxSaveDirBytes)
    return fail("The screenshots folder is too long (at most " + std::to_string(kMaxSaveDirBytes) + " bytes)");
  // Measured on the written text because escaping lengthens it: a control character can grow from
  // one byte to six. Fields without a limit of their own, such as skipped_version, are bounded
  // only here.
  if (std::size_t bytes = settings_to_file_text(s).size(); bytes > kMaxSettingsFileBytes)
    return fail(settings_too_large_text(bytes));
  return {};
}

Settings clone_settings(const Settings& settings) {
  return settings;
}

std::string settings_to_file_text(const Settings& settings) {
  return write_members(settings, "{\n", "  ", ": ", ",\n", "\n}");
}

std::string settings_to_reply_json(const Settings& settings) {
  return write_members(settings, "{", "", ":", ",", "}");
}

}  // namespace kv::state
