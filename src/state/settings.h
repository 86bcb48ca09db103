#pragma once
// The persisted settings record, its defaults, its invariants and the two
// JSON texts it is written as.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "state/settings_paths.h"

namespace kv::state {

inline constexpr std::string_view kDefaultShortcut = "Control+Backquote";
inline constexpr std::string_view kDefaultFilenamePattern = "korvendal-{yyyy}{MM}{dd}-{HH}{mm}{ss}";

// A bigger settings file is not read: no writer may make one.
inline constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;
// Limits of what a save takes from the page: a pattern longer than a file
// name may be is of no use, and no system call takes a longer path.
inline constexpr std::size_t kMaxPatternCharacters = 255;
inline constexpr std::size_t kMaxSaveDirBytes = 4095;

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

// Whether a shortcut's key is Escape: with any modifiers, it ends a capture,
// so it can never start one.
bool is_escape_shortcut(std::string_view shortcut);

// Brings a record within its invariants: image_format "png" or "jpg",
// jpeg_quality 10..100, non-blank filename_pattern and save_dir, at least one
// output on. Non-blank texts are kept untrimmed. A save_dir that would be
// taken relative to the working folder, or that holds a NUL, is the default
// folder, except that a leading "~" or "~/" stands for the home folder; an
// Escape shortcut is the default one.
Settings normalize_settings(Settings settings, const UserEnvironment& env = system_environment());

// Why a record from the page cannot be saved as it is, as the text the page
// shows: a NUL in save_dir, an Escape shortcut, a field over its limit, or a
// file that would be too large to read back.
Status check_settings_to_save(const Settings& settings);

// The refusal of a settings file text of `bytes` bytes, over the limit.
std::string settings_too_large_text(std::size_t bytes);

Settings clone_settings(const Settings& settings);

// The settings file: 16 lines, two-space indent, no line feed after "}".
std::string settings_to_file_text(const Settings& settings);

// The compact form replied to pages: no white space at all.
std::string settings_to_reply_json(const Settings& settings);

}  // namespace kv::state
