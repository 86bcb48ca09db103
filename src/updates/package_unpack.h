#pragma once
// Unpacking an update package: a gzip tar holding one top folder, the new
// install folder. It is checked whole before anything is written, then
// unpacked with the installed modes and flushed, ready to be swapped in.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kv::updates {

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

}  // namespace kv::updates
