#pragma once
// Baseline JFIF 1.02 files through libjpeg-turbo: 4:4:4, the example quantisation
// tables of the JPEG standard scaled for the quality, its typical Huffman tables,
// segments SOI APP0 SOF0 DQT DQT DHT×4 SOS … EOI. Transparent pixels are
// flattened onto white first.
#include <cstdint>

#include "core/result.h"
#include "core/rgba_bitmap.h"
#include "output/buffered_file_writer.h"

namespace kv::output {

// Writes the 8-bit RGB of `image` over white into `rgb` (width × height × 3 bytes):
// c' = (c × a + 255 × (255 − a)) / 255, truncated.
void flatten_onto_white(const RgbaBitmap& image, std::uint8_t* rgb);

// `quality` is taken as 10 when below and as 100 when above.
kv::Status encode_jpeg(const RgbaBitmap& image, std::uint8_t quality, BufferedFileWriter& out);

}  // namespace kv::output
