#pragma once
// The decoders behind decode_image_file, one per format.
#include <string_view>

#include "core/chunk_reader.h"
#include "core/result.h"
#include "core/rgba_bitmap.h"
#include "platform/bmp_decoder.h"

namespace kv::editor {

Result<RgbaBitmap> decode_png(ChunkReader& file, const platform::ImageSizeCheck& check);
Result<RgbaBitmap> decode_jpeg(ChunkReader& file, const platform::ImageSizeCheck& check);
Result<RgbaBitmap> decode_gif(ChunkReader& file, const platform::ImageSizeCheck& check);
Result<RgbaBitmap> decode_webp(ChunkReader& file, const platform::ImageSizeCheck& check);

// A decoder's failure as the user sees it: the reader's own failure first, since
// the decoder only saw its consequence; then a file that ended too soon; then the
// decoder's message.
std::unexpected<std::string> decoding_failure(const ChunkReader& file, std::string_view format,
                                              std::string_view message);

}  // namespace kv::editor
