#pragma once
// An encoded image in a hidden temporary file of its destination folder, so that a
// failed write never leaves a partial image under the final name. The temporary
// file is removed unless it was renamed into place.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/rgba_bitmap.h"
#include "output/image_format.h"

namespace kv::output {

class StagedImageFile {
 public:
  // Encodes into a new file in `folder` (which must exist; empty means the current
  // folder), with `mode` when given, else 0666 less the umask.
  static kv::Result<StagedImageFile> write(const RgbaBitmap& image, ImageFormat format, std::uint8_t jpeg_quality,
                                           const std::string& folder, std::optional<mode_t> mode = std::nullopt);

  StagedImageFile(StagedImageFile&& other) noexcept;
  StagedImageFile& operator=(StagedImageFile&&) = delete;
  ~StagedImageFile();

  // Puts the image at `path`, replacing the file that stands there.
  kv::Status replace(const std::string& path);

  // Puts the image at `path` only if nothing stands there (any kind of entry, even a
  // dangling link); false when the name is taken. Choosing and creating are one step,
  // so two saves at once never share a name.
  kv::Result<bool> place_new(const std::string& path);

  // The same for file systems without hard links: an exclusive create claims the
  // name, then the image is renamed over the claim.
  kv::Result<bool> place_new_by_claim(const std::string& path);

 private:
  explicit StagedImageFile(std::string temporary_path) : temporary_path_(std::move(temporary_path)) {}

  std::string temporary_path_;  // empty once moved into place
};

}  // namespace kv::output
