#include "output/image_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <optional>

#include "output/create_folders.h"
#include "output/image_format.h"
#include "core/os_error.h"
#include "output/path_names.h"
#include "output/staged_image_file.h"
#include "core/unique_fd.h"

namespace kv::output {
namespace {

// The permission bits of a file standing at `path`, after making sure it could be
// opened for writing; nothing when there is no file yet.
kv::Result<std::optional<mode_t>> existing_file_mode(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<mode_t>();
    return fail_os(errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_os(errno);
  return std::optional<mode_t>(st.st_mode & 07777);
}

}  // namespace

kv::Status write_image_file(const RgbaBitmap& image, const std::string& path, std::uint8_t jpeg_quality) {
  if (image.pixels.size() != image.row_bytes() * image.height) return kv::fail("The image data does not match its size");
  try {
    std::string folder = parent_path(path);
    if (auto made = create_folders(folder); !made) return made;
    ImageFormat format = image_format_for_path(path);
    auto mode = existing_file_mode(path);
    if (!mode) return kv::fail(mode.error());
    auto staged = StagedImageFile::write(image, format, jpeg_quality, folder, *mode);
    if (!staged) return kv::fail(staged.error());
    return staged->replace(path);
  } catch (const std::bad_alloc&) {
    return fail_os(ENOMEM);
  }
}

}  // namespace kv::output
