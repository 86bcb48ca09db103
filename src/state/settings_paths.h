#pragma once
// Where the settings file and the default screenshots folder live. The user's
// environment is read through one small interface so tests can set it.
#include <filesystem>
#include <optional>
#include <string>

namespace kv::app {

class UserEnvironment {
 public:
  virtual ~UserEnvironment() = default;
  // An environment variable; nothing when it is unset.
  virtual std::optional<std::string> variable(const char* name) const = 0;
  // The home folder of the real user id in the password database.
  virtual std::optional<std::string> account_home() const = 0;
};

// The process's own environment and password database.
const UserEnvironment& system_environment();

// $HOME when set and not empty, else the password database's non-empty entry.
std::optional<std::filesystem::path> home_folder(const UserEnvironment& env = system_environment());

// $XDG_CONFIG_HOME when absolute, else ~/.config; nothing without a home folder.
std::optional<std::filesystem::path> config_folder(const UserEnvironment& env = system_environment());

// {config folder}/Korvendal/settings.json; ./Korvendal/settings.json without a home folder.
std::filesystem::path settings_file_path(const UserEnvironment& env = system_environment());

// The XDG pictures folder (user-dirs.dirs, else ~/Pictures, else ".") joined
// with "Korvendal", as text with invalid UTF-8 made U+FFFD.
std::string default_save_dir(const UserEnvironment& env = system_environment());

}  // namespace kv::app
