#pragma once
// PNG files holding exactly the signature, IHDR, IDAT chunks and IEND: 8-bit RGBA,
// no interlace, the cheapest filter per row, and ISA-L's speed-first deflate.
// Horizontal stripes are filtered and compressed on several threads and joined
// into the one zlib stream that PNG asks for.
#include "core/result.h"
#include "core/rgba_bitmap.h"
#include "output/buffered_file_writer.h"

namespace kv::output {

// `threads` 0 takes one per hardware thread.
kv::Status encode_png(const RgbaBitmap& image, BufferedFileWriter& out, unsigned threads = 0);

}  // namespace kv::output
