#pragma once
// Installing an update package: it is unpacked (package_unpack.h) beside the
// install folder (same file system), flushed and swapped in atomically.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "updates/package_unpack.h"

namespace kv::updates {

inline constexpr std::string_view kMoveFailedText = "Failed to move the new app into place";
inline constexpr std::string_view kNotInstalledText =
    "This copy of Korvendal does not run from an installed folder, so it cannot replace itself. "
    "Install the new version the way this copy was installed.";
// The temporary folders of an install, beside the install folder: the prefix
// and six characters of mkdtemp's.
inline constexpr std::string_view kTempPrefix = ".korvendal-update-";

// The install folder of the program at `exe`: exe is {folder}/bin/korvendal
// and {folder} holds the folder's korvendal.desktop entry.
Result<std::filesystem::path> installed_folder(const std::filesystem::path& exe);

// Puts `fresh` in the place of `installed` in one atomic exchange; where the
// file system has no exchange (or `two_renames` asks for it), `installed` is
// first renamed to `aside` and `fresh` then into its place, with the first
// rename undone when the second fails. Afterwards `fresh` (or `aside`) names
// the old folder. `error_number` gets the errno of a failure.
struct SwapOptions {
  std::filesystem::path aside;
  bool two_renames = false;
  StepCallback on_step;
};
Status swap_folders(const std::filesystem::path& installed, const std::filesystem::path& fresh,
                    int* error_number = nullptr, const SwapOptions& options = {});

// Removes the temporary folders beside `installed` that no live install holds
// (each install holds a lock on its own); an old folder that a killed install
// set aside with nothing left in its place is first put back. Nothing else
// in the parent folder is touched.
void clean_up_beside(const std::filesystem::path& installed);

// At start-up of the program at `exe`: when it is an old copy that a killed
// install left aside with nothing in its place, it moves back there; then the
// leftovers beside its install folder are removed.
void tidy_after_start(const std::filesystem::path& exe);

// The whole install of a verified package over `installed`. Where this user
// may not replace the folder, the installed program itself runs elevated in
// its install mode and verifies and installs the package again as its owner.
struct InstallOptions {
  std::string elevated_runner = "/usr/bin/pkexec";
  // Handed to the elevated step, which checks the package against them again.
  std::string signature, version;
  UnpackLimits limits;
  bool two_renames = false;
  // False in the elevated step itself: it never asks for more.
  bool may_elevate = true;
  StepCallback on_step;
};
Status install_package(std::string_view archive, const std::filesystem::path& installed,
                       const InstallOptions& options = {});

// The elevated step: `runner` runs {installed}/bin/korvendal in install mode;
// the package reaches it on standard input (sealed memory, never a file the
// user could change), the version and signature as arguments.
inline constexpr std::string_view kInstallModeArgument = "--install-update";
std::vector<std::string> elevated_install_command(const std::string& runner, const std::filesystem::path& installed,
                                                  const std::string& version, const std::string& signature);
// Runs a command vector with `input` on its standard input and waits; fails
// unless it exits 0.
Status run_command(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace kv::updates
