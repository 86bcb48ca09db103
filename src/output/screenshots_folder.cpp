#include "output/screenshots_folder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "core/os_error.h"
#include "output/create_folders.h"
#include "output/file_name_pattern.h"
#include "output/image_format.h"
#include "output/link_target.h"
#include "output/staged_image_file.h"
#include "platform/launcher.h"

namespace kv::output {

namespace {

// The longest name the folder's file system takes, in bytes; at most 255,
// which every file system this runs on takes in UTF-8.
std::size_t longest_name(const std::string& folder) {
  long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? std::min<std::size_t>(static_cast<std::size_t>(limit), 255) : 255;
}

}  // namespace

kv::Result<std::filesystem::path> save_to_folder(const RgbaBitmap& image, const SaveSettings& settings) {
  if (image.pixels.size() != image.row_bytes() * image.height)
    return kv::fail("The image data does not match its size");
  const std::string name = expand_file_name_pattern(settings.filename_pattern, image.width, image.height);
  const bool jpeg = settings.image_format == "jpg";
  const std::string extension = "." + std::string(file_extension_for_setting(settings.image_format));
  const std::string& folder = settings.save_dir;
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  if (has_nul(folder)) return kv::fail(std::string(kNulInPathText));
  try {
    if (auto made = create_folders(folder); !made) return kv::fail(made.error());
    auto staged =
        StagedImageFile::write(image, jpeg ? ImageFormat::jpeg : ImageFormat::png, settings.jpeg_quality, folder);
    if (!staged) return kv::fail(staged.error());
    const std::size_t limit = longest_name(folder);
    for (unsigned long long n = 1;; ++n) {
      // The stem gives way so that the number and the extension always fit.
      std::string tail = (n == 1 ? std::string() : " (" + std::to_string(n) + ")") + extension;
      std::string candidate = prefix + shorten_file_name(name, limit - tail.size()) + tail;
      auto placed = staged->place_new(candidate);
      if (!placed) return kv::fail(placed.error());
      if (*placed) return std::filesystem::path(candidate);
    }
  } catch (const std::bad_alloc&) {
    return fail_os(ENOMEM);
  }
}

kv::Status open_folder(const std::string& path) {
  if (auto made = create_folders(path); !made) return made;
  // xdg-open would read a leading "-" as an option of its own.
  return platform::launch_xdg_open(!path.empty() && path.front() == '-' ? "./" + path : path);
}

}  // namespace kv::output
