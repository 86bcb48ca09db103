#pragma once
// The screenshots folder: saving an image under the next free name made from the
// file-name pattern, and opening the folder in the file browser.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.h"
#include "core/rgba_bitmap.h"

namespace kv::output {

// The settings a save reads, named as in the settings record.
struct SaveSettings {
  std::string save_dir;          // used as stored; relative to the current folder when relative
  std::string filename_pattern;  // see expand_file_name_pattern
  std::string image_format;      // exactly "jpg" gives JPEG; anything else PNG
  std::uint8_t jpeg_quality = 90;
};

// Writes "{name}.{ext}" into save_dir, or "{name} (2).{ext}", "{name} (3).{ext}" … when
// that is taken (by any entry, a folder too); returns the path written. Nothing that
// exists is ever overwritten, also when two saves run at once. Where a name would not
// fit the file system's limit, its stem is shortened so that the number and the
// extension do.
kv::Result<std::filesystem::path> save_to_folder(const RgbaBitmap& image, const SaveSettings& settings);

// Creates the folder with its missing parents, then starts "xdg-open" on it without
// waiting. Fails only when the folder cannot be made or the command cannot start.
kv::Status open_folder(const std::string& path);

}  // namespace kv::output
