#pragma once
// The BMP decoder comes from the desktop's image loaders
// (platform/linux/gdk_pixbuf_bmp_decoder.h); tests may use it directly.
#include <cstdint>
#include <functional>

#include "core/chunk_reader.h"
#include "core/result.h"
#include "core/rgba_bitmap.h"

namespace kv::platform {

// Asked with an image's size as its header gives it, before any pixel memory is
// taken; its failure ends the decoding with its text.
using ImageSizeCheck = std::function<Status(std::uint32_t width, std::uint32_t height)>;

class BmpDecoder {
 public:
  virtual ~BmpDecoder() = default;
  // Any thread. Decodes the BMP image that `file` holds into 8-bit RGBA. Fails with
  // the check's text, the reader's text, or "BMP decoder: " and the decoder's message.
  virtual Result<RgbaBitmap> decode(ChunkReader& file, const ImageSizeCheck& check) const = 0;
};

}  // namespace kv::platform
