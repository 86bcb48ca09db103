#pragma once
#include "platform/bmp_decoder.h"

namespace kv::platform::gtk {

// gdk-pixbuf's BMP loader, asked for by its type so the content never picks
// another loader.
class GdkPixbufBmpDecoder final : public BmpDecoder {
 public:
  Result<RgbaBitmap> decode(ChunkReader& file, const ImageSizeCheck& check) const override;
};

}  // namespace kv::platform::gtk
