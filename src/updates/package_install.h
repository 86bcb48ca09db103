#pragma once
// Installing an update package: a gzip tar holding one top folder, the new
// install folder. It is checked whole before anything is written, unpacked
// beside the install folder (same file system) and swapped in atomically.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kv::updates {

inline constexpr std::string_view kMoveFailedText = "Failed to move the new app into place";
inline constexpr std::string_view kNotInstalledText =
    "This copy of Korvendal does not run from an installed folder, so it cannot replace itself. "
    "Install the new version the way this copy was installed.";

// Refuses absolute paths, "..", links and hard links pointing out of the top
// folder, device and other special files, and entries outside the single top
// folder. Returns the top folder's name.
Result<std::string> check_package(std::string_view archive);

// Checks, then unpacks into `into` (an existing folder); returns the path of
// the unpacked top folder, which must hold the program at bin/korvendal.
Result<std::filesystem::path> unpack_package(std::string_view archive, const std::filesystem::path& into);

// The install folder of the program at `exe`: exe is {folder}/bin/korvendal
// and {folder} holds the folder's korvendal.desktop entry.
Result<std::filesystem::path> installed_folder(const std::filesystem::path& exe);

// Puts `fresh` in the place of `installed` in one atomic exchange (two
// renames with rollback where the file system has no exchange); afterwards
// `fresh` names the old folder.
// `error_number` gets the errno of a failure.
Status swap_folders(const std::filesystem::path& installed, const std::filesystem::path& fresh,
                    int* error_number = nullptr);

// The fixed elevated command: `runner` (pkexec) runs a constant script with
// the two paths as its arguments, never spliced into the script's text.
std::vector<std::string> elevated_replace_command(const std::string& runner, const std::filesystem::path& installed,
                                                  const std::filesystem::path& fresh);
// Runs a command vector and waits; fails unless it exits 0.
Status run_command(const std::vector<std::string>& argv);

// The whole install of a verified package over `installed`.
struct InstallOptions {
  std::string elevated_runner = "/usr/bin/pkexec";
};
Status install_package(std::string_view archive, const std::filesystem::path& installed,
                       const InstallOptions& options = {});

}  // namespace kv::updates
