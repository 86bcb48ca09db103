#pragma once
// The user's home and XDG base folders, worked out one way for the whole
// program. The environment is read through one small interface so tests can
// set it.
#include <filesystem>
#include <optional>
#include <string>

namespace kv::platform {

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

// A variable naming a folder: its value when that is an absolute path. An
// empty or relative value counts as unset, as the XDG base-directory rules ask.
std::optional<std::string> folder_variable(const char* name, const UserEnvironment& env = system_environment());

// $HOME when absolute, else the password database's entry when absolute.
std::optional<std::filesystem::path> home_folder(const UserEnvironment& env = system_environment());

enum class XdgBase { Config, Cache, Data };

// $XDG_CONFIG_HOME, $XDG_CACHE_HOME or $XDG_DATA_HOME when absolute, else
// ~/.config, ~/.cache or ~/.local/share; nothing without a home folder.
std::optional<std::filesystem::path> xdg_base_folder(XdgBase base, const UserEnvironment& env = system_environment());

}  // namespace kv::platform
