#pragma once
// Reading and writing the settings file.
#include <filesystem>

#include "core/result.h"
#include "state/settings.h"

namespace kv::app {

// The record in the file, normalized; the defaults when the file is missing,
// unreadable or invalid. Never fails, reports nothing, writes nothing.
Settings load_settings();
Settings load_settings(const std::filesystem::path& path, const UserEnvironment& env = system_environment());

// Writes the record (callers pass normalized records) in the file form,
// creating missing folders. The new text goes to a temporary file in the same
// folder that is flushed and renamed over the old one, so a failed write
// leaves the previous file whole. Errors are the system's text,
// "{description} (os error {code})".
Status write_settings_file(const Settings& settings);
Status write_settings_file(const std::filesystem::path& path, const Settings& settings);

}  // namespace kv::app
