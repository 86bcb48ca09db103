#pragma once
// The CLIPBOARD selection held by this process through GTK. An image is
// offered as "image/png" first (encoded once, at the first request, by the
// given encoder, and kept), then as every other image type GTK can write
// (made from the same pixels); a clipboard manager may keep the PNG after the
// program ends. Build it on the main thread with GTK initialised; copy_image
// may be called from any thread: off the main thread it hands the work to
// `post` and waits for the answer.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"

namespace kv::platform::gtk {

class GtkImageClipboard final : public Clipboard {
 public:
  // Runs a closure on the main thread (at once when called there).
  using Post = std::function<void(std::function<void()>)>;

  GtkImageClipboard(PngEncoder encode_png, Post post);

  Status copy_image(std::shared_ptr<const RgbaBitmap> image) override;

  struct Offer;

 private:
  std::shared_ptr<const PngEncoder> encode_png_;
  Post post_;
  std::thread::id main_thread_;
  // Image types GTK writes, "image/png" left out; shared with posted work.
  std::shared_ptr<const std::vector<std::string>> other_targets_;
};

}  // namespace kv::platform::gtk
