#pragma once
// The persisted settings record, its defaults, its invariants and the two
// JSON texts it is written as.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "state/settings_paths.h"

namespace kv::app {

inline constexpr std::string_view kDefaultShortcut = "Control+Backquote";
inline constexpr std::string_view kDefaultFilenamePattern = "korvendal-{yyyy}{MM}{dd}-{HH}{mm}{ss}";

// Fields in this order are also the key order of both JSON forms and the
// element order of the array form. Settings{} holds every default except
// save_dir, which depends on the user's folders: use default_settings().
struct Settings {
  std::string shortcut{kDefaultShortcut};
  bool copy_to_clipboard = true;
  bool save_enabled = false;
  bool open_editor = false;
  std::string save_dir;
  std::string filename_pattern{kDefaultFilenamePattern};
  std::string image_format = "png";
  std::uint8_t jpeg_quality = 90;
  bool show_toast = true;
  bool autostart = false;
  bool show_tray_icon = true;
  bool first_run_done = false;
  bool auto_check_updates = true;
  std::string skipped_version;

  bool operator==(const Settings&) const = default;
};

// One field of the record by name, for the readers and writers that walk all 14.
struct SettingsField {
  std::string_view name;
  std::variant<std::string Settings::*, bool Settings::*, std::uint8_t Settings::*> member;
};

inline constexpr std::size_t kSettingsFieldCount = 14;
extern const std::array<SettingsField, kSettingsFieldCount> kSettingsFields;

Settings default_settings(const UserEnvironment& env = system_environment());

// Empty after trimming Unicode white space at both ends.
bool is_blank_text(std::string_view text);

// Brings a record within its invariants: image_format "png" or "jpg",
// jpeg_quality 10..100, non-blank filename_pattern and save_dir, at least one
// output on. Non-blank texts are kept untrimmed.
Settings normalize_settings(Settings settings, const UserEnvironment& env = system_environment());

Settings clone_settings(const Settings& settings);

// The settings file: 16 lines, two-space indent, no line feed after "}".
std::string settings_to_file_text(const Settings& settings);

// The compact form replied to pages: no white space at all.
std::string settings_to_reply_json(const Settings& settings);

}  // namespace kv::app
