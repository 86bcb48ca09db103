// WebP through libwebp: a still image through its incremental decoder, which
// writes straight into the image once the header has given the size; an
// animation's first frame, read up to its end and decoded into its place on a
// transparent canvas.
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/owned_ptr.h"
#include "editor/image_codecs.h"
#include "editor/image_decode.h"

namespace kv::editor {
namespace {

// Far more than any header needs before it tells the size.
constexpr std::size_t max_header_bytes = 1 << 20;

using Decoder = OwnedPtr<WebPIDecoder, WebPIDelete>;
using Demux = OwnedPtr<WebPDemuxer, WebPDemuxDelete>;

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

// The frame's place on a canvas of `width` × `height`, when it lies within it.
bool placed_within(const WebPIterator& frame, std::uint32_t width, std::uint32_t height) {
  return frame.x_offset >= 0 && frame.y_offset >= 0 && frame.width > 0 && frame.height > 0 &&
         std::uint64_t(frame.x_offset) + std::uint64_t(frame.width) <= width &&
         std::uint64_t(frame.y_offset) + std::uint64_t(frame.height) <= height;
}

// Decodes a whole first frame into its place on a transparent canvas; blended
// over transparency, it stays as it is.
Result<RgbaBitmap> decode_frame(ChunkReader& file, const ImageSizeCheck& check, const WebPIterator& frame,
                                std::uint32_t width, std::uint32_t height) {
  WebPDecoderConfig config;
  if (!placed_within(frame, width, height) || !WebPInitDecoderConfig(&config))
    return decoding_failure(file, "WebP", status_text(VP8_STATUS_BITSTREAM_ERROR));
  auto canvas = blank_image(check, width, height);
  if (!canvas) return canvas;
  const std::size_t stride = canvas->row_bytes();
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba =
      canvas->pixels.data() + std::size_t(frame.y_offset) * stride + std::size_t(frame.x_offset) * 4;
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = std::size_t(frame.height - 1) * stride + std::size_t(frame.width) * 4;
  const VP8StatusCode status = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return decoding_failure(file, "WebP", status_text(status));
  return canvas;
}

// An animation: the file up to the end of its first frame, whose canvas takes
// its memory only once the frame is there.
Result<RgbaBitmap> first_frame(ChunkReader& file, const ImageSizeCheck& check, std::vector<std::uint8_t> data) {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::size_t parsed = 0;
  for (bool more = true;;) {
    // The demuxer reads the whole of what it is given: given twice as much
    // each time, it reads each byte a few times at most.
    if (!more || data.size() >= 2 * parsed) {
      parsed = data.size();
      WebPData given{data.data(), data.size()};
      WebPDemuxState state;
      Demux demux(WebPDemuxPartial(&given, &state));
      if (!demux || state == WEBP_DEMUX_PARSE_ERROR)
        return decoding_failure(file, "WebP", status_text(VP8_STATUS_BITSTREAM_ERROR));
      if (!size && state >= WEBP_DEMUX_PARSED_HEADER) {
        size.emplace(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH),
                     WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
        if (auto fits = check(size->first, size->second); !fits) return fail(fits.error());
      }
      WebPIterator frame;
      if (size && WebPDemuxGetFrame(demux.get(), 1, &frame)) {
        std::optional<Result<RgbaBitmap>> done;
        if (frame.complete) done = decode_frame(file, check, frame, size->first, size->second);
        WebPDemuxReleaseIterator(&frame);
        if (done) return std::move(*done);
      }
      if (!more || state == WEBP_DEMUX_DONE) return decoding_failure(file, "WebP", "");
    }
    // What comes before the first frame's end is never much larger than its picture.
    if (size && data.size() > std::uint64_t{size->first} * size->second * 4 + max_header_bytes)
      return decoding_failure(file, "WebP", status_text(VP8_STATUS_BITSTREAM_ERROR));
    auto chunk = file.next_chunk();
    more = !chunk.empty();
    data.insert(data.end(), chunk.begin(), chunk.end());
  }
}

// A lossless picture keeps all of its input and a picture of its own while it
// decodes, beside the image: the input is read whole into a buffer of its size
// and decoded in one go, and a file that would take more than the limit beside
// the image is refused.
Result<RgbaBitmap> whole_lossless(ChunkReader& file, const ImageSizeCheck& check, std::vector<std::uint8_t> head,
                                  std::uint32_t width, std::uint32_t height) {
  const std::uint64_t size = std::uint64_t{head[4] | head[5] << 8 | head[6] << 16 | std::uint32_t{head[7]} << 24} + 8;
  if (auto fits = check(width, height); !fits) return fail(fits.error());
  if (size + std::uint64_t{width} * height * 4 > max_decoded_bytes)
    return decoding_failure(file, "WebP", "the image needs more memory to decode than the limit of 512 MiB");
  std::vector<std::uint8_t> data;
  data.reserve(static_cast<std::size_t>(size));
  data.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(head.size(), size)));
  head = {};
  while (data.size() < size) {
    auto chunk = file.next_chunk();
    if (chunk.empty()) return decoding_failure(file, "WebP", "");
    data.insert(data.end(), chunk.begin(),
                chunk.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(chunk.size(), size - data.size())));
  }
  auto image = blank_image(check, width, height);
  if (!image) return image;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return decoding_failure(file, "WebP", status_text(VP8_STATUS_INVALID_PARAM));
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image->pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(image->row_bytes());
  config.output.u.RGBA.size = image->pixels.size();
  const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return decoding_failure(file, "WebP", status_text(status));
  return image;
}

}  // namespace

Result<RgbaBitmap> decode_webp(ChunkReader& file, const ImageSizeCheck& check) {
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
  if (features.has_animation) return first_frame(file, check, std::move(head));
  if (features.width <= 0 || features.height <= 0) return decoding_failure(file, "WebP", "the image has no size");
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  // A bare VP8L stream without its RIFF frame has no size to read whole.
  if (features.format == 2 && head.size() >= 12 && std::equal(head.begin(), head.begin() + 4, "RIFF"))
    return whole_lossless(file, check, std::move(head), width, height);
  auto image = blank_image(check, width, height);
  if (!image) return image;
  Decoder decoder(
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
