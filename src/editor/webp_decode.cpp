// WebP through libwebp's incremental decoder, which writes straight into the
// image once the header has given the size. Still images only.
#include <webp/decode.h>

#include <memory>
#include <string>
#include <vector>

#include "editor/image_codecs.h"

namespace kv::editor {
namespace {

// Far more than any header needs before it tells the size.
constexpr std::size_t max_header_bytes = 1 << 20;

struct WebpDecoderDeleter {
  void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};

std::string_view status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "the data is damaged or not WebP";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "the image uses a feature that is not supported";
    default:
      return "decoding failed";
  }
}

}  // namespace

Result<RgbaBitmap> decode_webp(ChunkReader& file, const platform::ImageSizeCheck& check) {
  // The header is gathered until it tells the size; it is small, so this holds
  // one or two chunks.
  std::vector<std::uint8_t> head;
  WebPBitstreamFeatures features;
  VP8StatusCode status = VP8_STATUS_NOT_ENOUGH_DATA;
  while (status == VP8_STATUS_NOT_ENOUGH_DATA) {
    auto chunk = file.next_chunk();
    if (chunk.empty()) return decoding_failure(file, "WebP", "");
    if (head.size() > max_header_bytes) return decoding_failure(file, "WebP", status_text(VP8_STATUS_BITSTREAM_ERROR));
    head.insert(head.end(), chunk.begin(), chunk.end());
    status = WebPGetFeatures(head.data(), head.size(), &features);
  }
  if (status != VP8_STATUS_OK) return decoding_failure(file, "WebP", status_text(status));
  if (features.has_animation) return decoding_failure(file, "WebP", "animated images are not supported");
  if (features.width <= 0 || features.height <= 0) return decoding_failure(file, "WebP", "the image has no size");
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  auto image = blank_image(check, width, height);
  if (!image) return image;
  std::unique_ptr<WebPIDecoder, WebpDecoderDeleter> decoder(
      WebPINewRGB(MODE_RGBA, image->pixels.data(), image->pixels.size(), static_cast<int>(image->row_bytes())));
  if (!decoder) return decoding_failure(file, "WebP", status_text(VP8_STATUS_OUT_OF_MEMORY));

  status = WebPIAppend(decoder.get(), head.data(), head.size());
  head = {};
  while (status == VP8_STATUS_SUSPENDED) {
    auto chunk = file.next_chunk();
    if (chunk.empty()) return decoding_failure(file, "WebP", "");
    status = WebPIAppend(decoder.get(), chunk.data(), chunk.size());
  }
  if (status != VP8_STATUS_OK) return decoding_failure(file, "WebP", status_text(status));
  return image;
}

}  // namespace kv::editor
