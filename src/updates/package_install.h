#pragma once
// Installing an update package: a gzip tar holding one top folder, the new
// install folder. It is checked whole before anything is written, unpacked
// beside the install folder (same file system), flushed and swapped in
// atomically.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kv::updates {

inline constexpr std::string_view kMoveFailedText = "Failed to move the new app into place";
inline constexpr std::string_view kNotInstalledText =
    "This copy of Korvendal does not run from an installed folder, so it cannot replace itself. "
    "Install the new version the way this copy was installed.";
// The temporary folders of an install, beside the install folder: the prefix
// and six characters of mkdtemp's.
inline constexpr std::string_view kTempPrefix = ".korvendal-update-";

// What a package may unpack to: a few times the largest sensible program
// folder (this one is about 50 MB in under 20 entries).
struct UnpackLimits {
  std::uint64_t max_bytes = std::uint64_t(1) << 30;
  std::size_t max_entries = 10'000;
};

// Refuses absolute paths, "..", links and hard links pointing out of the top
// folder, device and other special files, entries outside the single top
// folder, and more bytes or entries than the limits. Returns the top folder's
// name.
Result<std::string> check_package(std::string_view archive, const UnpackLimits& limits = {});

// Steps of an install told to InstallOptions::on_step, for tests that stop or
// watch an install part-way: "unpack" after each entry written, "sync" for each
// file or folder flushed, "swap" before the swap, "between-renames" between the
// two renames of the fallback, "swapped" right after the swap and "synced" once
// the parent folder is flushed after it.
using StepCallback = std::function<void(std::string_view step, const std::filesystem::path& path)>;

// Checks, then unpacks into `into` (an existing folder); returns the path of
// the unpacked top folder, which must hold the program at bin/korvendal.
// Folders get mode 0755 and files 0644, or 0755 when the owner may execute.
Result<std::filesystem::path> unpack_package(std::string_view archive, const std::filesystem::path& into,
                                             const UnpackLimits& limits = {}, const StepCallback& on_step = {});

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
