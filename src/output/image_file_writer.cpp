#include "output/image_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <optional>

#include "core/os_error.h"
#include "core/unique_fd.h"
#include "output/create_folders.h"
#include "output/image_format.h"
#include "output/link_target.h"
#include "output/path_names.h"
#include "output/staged_image_file.h"

namespace kv::output {
namespace {

// A file already standing at the path, opened for writing (which also proves
// that it may be written).
struct ExistingFile {
  UniqueFd fd;
  struct stat st {};
};

kv::Result<std::optional<ExistingFile>> open_existing(const std::string& path) {
  ExistingFile file{UniqueFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)), {}};
  if (!file.fd) {
    if (errno == ENOENT) return std::optional<ExistingFile>();
    return fail_os(errno);
  }
  if (::fstat(file.fd.get(), &file.st) != 0) return fail_os(errno);
  return std::optional<ExistingFile>(std::move(file));
}

// Rewrites the open file itself: every other name of it sees the new image.
kv::Status write_in_place(const RgbaBitmap& image, ImageFormat format, std::uint8_t jpeg_quality, ExistingFile& file) {
  if (S_ISREG(file.st.st_mode) && ::ftruncate(file.fd.get(), 0) != 0) return fail_os(errno);
  BufferedFileWriter out(file.fd.get());
  if (auto encoded = encode_image(image, format, jpeg_quality, out); !encoded) return encoded;
  if (auto flushed = out.flush(); !flushed) return flushed;
  if (int err = file.fd.close(); err != 0) return fail_os(err);
  return {};
}

}  // namespace

kv::Status write_image_file(const RgbaBitmap& image, const std::string& path, std::uint8_t jpeg_quality) {
  if (image.pixels.size() != image.row_bytes() * image.height)
    return kv::fail("The image data does not match its size");
  if (has_nul(path)) return kv::fail(std::string(kNulInPathText));
  try {
    if (auto made = create_folders(parent_path(path)); !made) return made;
    ImageFormat format = image_format_for_path(path);
    // A link is followed: its target gets the image and the link stays.
    auto target = resolve_final_links(path);
    if (!target) return kv::fail(target.error());
    auto existing = open_existing(*target);
    if (!existing) return kv::fail(existing.error());
    // A file with other names (hard links), or no plain file at all, is
    // written in place; a replacement would leave the other names behind.
    if (*existing && (!S_ISREG((*existing)->st.st_mode) || (*existing)->st.st_nlink > 1))
      return write_in_place(image, format, jpeg_quality, **existing);
    std::optional<mode_t> mode;
    if (*existing) mode = (*existing)->st.st_mode & 07777;
    existing->reset();
    auto staged = StagedImageFile::write(image, format, jpeg_quality, parent_path(*target), mode);
    if (!staged) return kv::fail(staged.error());
    return staged->replace(*target);
  } catch (const std::bad_alloc&) {
    return fail_os(ENOMEM);
  }
}

}  // namespace kv::output
