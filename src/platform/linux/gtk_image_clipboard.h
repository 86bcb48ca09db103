#pragma once
// The CLIPBOARD selection held by this process. An image is offered as
// "image/png" first, then as every other image type GdkPixbuf can write for
// an image of its size (made from the PNG at a client's request: only the PNG
// is kept while the clipboard is ours). The PNG is encoded on a worker before
// the clipboard is taken, and the selection is owned on an X connection and a
// thread of their own (x11_selection_owner.h) that also make the other types,
// so no client's request waits for the main thread or holds it up: writing a
// 4K image as BMP or TIFF takes hundreds of milliseconds. When this object
// goes at the end, a clipboard manager where one runs is asked to keep the
// PNG. Build it on the main thread with GTK initialised; copy_prepared may be
// called from any thread: off the main thread it hands the offer to `post`
// and waits for the answer.
#include <cstdint>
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
  // Runs a closure on a worker thread.
  using Spawn = std::function<void(std::function<void()>)>;

  // Without `spawn`, each encoding gets a thread of its own.
  GtkImageClipboard(PngEncoder encode_png, Post post, Spawn spawn = {});
  ~GtkImageClipboard() override;

  PreparedImage prepare(std::shared_ptr<const RgbaBitmap> image) override;
  Status copy_prepared(PreparedImage prepared, std::function<bool()> still_wanted) override;
  std::shared_future<Status> copy_when_ready(std::shared_ptr<const RgbaBitmap> image,
                                             std::function<bool()> still_wanted) override;

  // The image types besides "image/png" offered for an image of this size:
  // only those GTK can write at that size (no icon over 256 pixels a side).
  static std::vector<std::string> other_targets_for(std::uint32_t width, std::uint32_t height);

  struct Offer;
  struct Owner;

 private:
  std::shared_ptr<const PngEncoder> encode_png_;
  Post post_;
  Spawn spawn_;
  std::thread::id main_thread_;
  std::shared_ptr<Owner> owner_;
};

}  // namespace kv::platform::gtk
