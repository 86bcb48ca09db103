#pragma once
// The decoders behind decode_image_file, one per format, and what they share.
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/chunk_reader.h"
#include "core/result.h"
#include "core/rgba_bitmap.h"

namespace kv::editor {

// Asked with an image's size as its header gives it, before any pixel memory is
// taken; its failure ends the decoding with its text.
using ImageSizeCheck = std::function<Status(std::uint32_t width, std::uint32_t height)>;

Result<RgbaBitmap> decode_png(ChunkReader& file, const ImageSizeCheck& check);
Result<RgbaBitmap> decode_jpeg(ChunkReader& file, const ImageSizeCheck& check);
Result<RgbaBitmap> decode_gif(ChunkReader& file, const ImageSizeCheck& check);
Result<RgbaBitmap> decode_webp(ChunkReader& file, const ImageSizeCheck& check);
Result<RgbaBitmap> decode_bmp(ChunkReader& file, const ImageSizeCheck& check);

// A decoder's failure as the user sees it: the reader's own failure first, since
// the decoder only saw its consequence; then a file that ended too soon; then the
// decoder's message.
std::unexpected<std::string> decoding_failure(const ChunkReader& file, std::string_view format,
                                              std::string_view message);

// A cleared image of the size a header gives; its pixel memory is taken only once
// the check has let that size pass, else the check's text.
Result<RgbaBitmap> blank_image(const ImageSizeCheck& check, std::uint32_t width, std::uint32_t height);

// What a decoder over a C library that reports errors by jumping back (libpng,
// libjpeg) keeps outside the frames the jump crosses.
struct JumpBackRead {
  JumpBackRead(ChunkReader& f, const ImageSizeCheck& c) : file(f), check(c) {}
  JumpBackRead(const JumpBackRead&) = delete;
  JumpBackRead& operator=(const JumpBackRead&) = delete;

  // blank_image into `image`; false, with the check's text kept, when refused.
  bool take_size(std::uint32_t width, std::uint32_t height);
  // The image when `read`, else the size check's refusal, else the library's
  // message as decoding_failure gives it.
  Result<RgbaBitmap> outcome(bool read, std::string_view format);

  ChunkReader& file;
  const ImageSizeCheck& check;
  std::jmp_buf jump;
  std::string message;  // the library's, when it jumped back
  std::string refusal;  // the size check's
  RgbaBitmap image;
};

}  // namespace kv::editor
