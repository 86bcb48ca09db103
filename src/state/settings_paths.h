#pragma once
// Where the settings file and the default screenshots folder live.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/user_folders.h"

namespace kv::state {

using platform::system_environment;
using platform::UserEnvironment;

// {XDG config folder}/Korvendal/settings.json; ./Korvendal/settings.json without a home folder.
std::filesystem::path settings_file_path(const UserEnvironment& env = system_environment());

// The XDG pictures folder (user-dirs.dirs, else ~/Pictures, else ".") joined
// with "Korvendal", as text with invalid UTF-8 made U+FFFD.
std::string default_save_dir(const UserEnvironment& env = system_environment());

}  // namespace kv::state
