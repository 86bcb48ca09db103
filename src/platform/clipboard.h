#pragma once
// The system clipboard as the program writes it: images only. The GTK
// implementation lives in platform/linux; tests use fakes.
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "core/result.h"
#include "core/rgba_bitmap.h"

namespace kv::platform {

// A PNG file's bytes, or why there are none.
using PngBytes = Result<std::vector<unsigned char>>;

// Encodes an image as a PNG file's bytes.
using PngEncoder = std::function<PngBytes(const RgbaBitmap&)>;

// An image on its way to the clipboard, its PNG being made off the caller's
// thread. The image is shared, not copied: a 4K capture is 33 MB, and it never
// changes.
struct PreparedImage {
  std::shared_ptr<const RgbaBitmap> image;
  std::shared_future<PngBytes> png;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Starts making what the clipboard offers for `image` and returns at once.
  virtual PreparedImage prepare(std::shared_ptr<const RgbaBitmap> image) = 0;
  // Replaces the clipboard's contents with the prepared image, alpha kept as
  // it is, once it is ready. `still_wanted`, when given, is asked on the main
  // thread just before the clipboard changes hands: false leaves the
  // clipboard as it was and fails.
  virtual Status copy_prepared(PreparedImage prepared, std::function<bool()> still_wanted) = 0;
  // The same, begun at once and finished off the caller's thread, nothing
  // waiting on the PNG: the answer comes once the clipboard has changed hands
  // or has been left as it was. An answer that can no longer come (the main
  // thread has stopped) leaves the future broken.
  virtual std::shared_future<Status> copy_when_ready(std::shared_ptr<const RgbaBitmap> image,
                                                     std::function<bool()> still_wanted) = 0;

  Status copy_image(std::shared_ptr<const RgbaBitmap> image) { return copy_prepared(prepare(std::move(image)), {}); }
};

}  // namespace kv::platform
