/*
 * Encodes an image into a randomly named temporary file, then gives it its final name by rename or
 * hard link. Both calls work only within one file system, which is why the temporary file is
 * created in the destination folder. A non-empty temporary_path_ means the object still owns that
 * file and its destructor unlinks it.
 */
#include "output/staged_image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "core/os_error.h"
#include "core/unique_fd.h"
#include "output/buffered_file_writer.h"

namespace kv::output {
namespace {

std::string temporary_name() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char name[40];
  std::snprintf(name, sizeof name, ".korvendal-%016llx.tmp", static_cast<unsigned long long>(random()));
  return name;
}

}  // namespace

kv::Result<StagedImageFile> StagedImageFile::write(const RgbaBitmap& image, ImageFormat format,
                                                   std::uint8_t jpeg_quality, const std::string& folder,
                                                   std::optional<mode_t> mode) {
  std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::string path;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    path = prefix + temporary_name();
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    // Only a name collision is worth another try; any other error, or a collision on attempt 100,
    // ends the loop.
    if (!fd && (errno != EEXIST || attempt == 100)) return fail_os(errno);
  }
  StagedImageFile staged(path);  // from here on the file goes away on failure
  // The mode passed to open is cut by the umask, so an exact mode has to be set afterwards.
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail_os(errno);

  BufferedFileWriter out(fd.get());
  if (auto encoded = encode_image(image, format, jpeg_quality, out); !encoded) return kv::fail(encoded.error());
  if (auto flushed = out.flush(); !flushed) return kv::fail(flushed.error());
  // Some write errors surface only at close, so it is checked before the file counts as complete.
  if (int err = fd.close(); err != 0) return fail_os(err);
  return staged;
}

StagedImageFile::StagedImageFile(StagedImageFile&& other) noexcept : temporary_path_(std::move(other.temporary_path_)) {
  // A moved-from string may keep its text, and the old object would then unlink the file the new
  // one owns.
  other.temporary_path_.clear();
}

StagedImageFile::~StagedImageFile() {
  if (!temporary_path_.empty()) ::unlink(temporary_path_.c_str());
}

kv::Status StagedImageFile::replace(const std::string& path) {
  if (::rename(temporary_path_.c_str(), path.c_str()) != 0) return fail_os(errno);
  temporary_path_.clear();
  return {};
}

kv::Result<bool> StagedImageFile::place_new(const std::string& path) {
  if (::link(temporary_path_.c_str(), path.c_str()) == 0) return true;  // the destructor drops the old name
  int err = errno;
  // The temporary file is untouched, so the caller can try again with another name.
  if (err == EEXIST) return false;
  // File systems without hard links (FAT, some network mounts).
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK) return place_new_by_claim(path);
  return fail_os(err);
}

// Claims the name with an exclusive create, then renames the image over the claim.
kv::Result<bool> StagedImageFile::place_new_by_claim(const std::string& path) {
  UniqueFd claim(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!claim) return errno == EEXIST ? kv::Result<bool>(false) : fail_os(errno);
  claim.close();
  if (::rename(temporary_path_.c_str(), path.c_str()) != 0) {
    // Saved first because the unlink below may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return fail_os(err);
  }
  temporary_path_.clear();
  return true;
}

}  // namespace kv::output
