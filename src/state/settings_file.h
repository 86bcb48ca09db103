#pragma once
// Reading and writing the settings file.
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"
#include "state/settings.h"

namespace kv::state {

// What loading tells about a file it could not use: one line, without its
// line feed.
using SettingsNotice = std::function<void(const std::string& line)>;

// The record in the file, normalized; the defaults when the file is missing,
// unreadable or invalid. Never fails and never changes the file. A file that
// cannot be used has its bytes kept first, in the same folder, as
// "settings.json.bad-{n}" (n from 1, never replacing an earlier copy, at most
// five; a copy of the same bytes is not made twice), and the notice names the
// copy and the reason; the default notice is standard error. Without a path,
// the same line is told once per run: start-up loads twice.
Settings load_settings();
Settings load_settings(const std::filesystem::path& path, const UserEnvironment& env = system_environment(),
                       const SettingsNotice& notice = {});

// Writes the record (callers pass normalized records) in the file form,
// creating missing folders; a text too large to be read back is refused. The new text goes to a temporary file in the
// same folder that is flushed and renamed over the old one, so a failed write leaves the previous file whole. Errors
// are the system's text,
// "{description} (os error {code})".
Status write_settings_file(const Settings& settings);
Status write_settings_file(const std::filesystem::path& path, const Settings& settings);

}  // namespace kv::state
