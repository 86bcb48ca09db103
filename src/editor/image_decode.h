#pragma once
// Image files opened in the editor: the format is named by the file's extension
// alone, and every colour type comes out as 8-bit RGBA.
#include <cstdint>
#include <filesystem>

#include "core/result.h"
#include "core/rgba_bitmap.h"

namespace kv::editor {

// Decoded pixels may take at most this many bytes (width × height × 4).
inline constexpr std::uint64_t max_decoded_bytes = 536'870'912;

enum class ImageFileFormat { png, jpeg, gif, bmp, webp };

// The format that the extension of the path's last name names, in any ASCII case:
// the text after its last ".", where a leading dot does not count.
Result<ImageFileFormat> image_file_format(const std::filesystem::path& path);

// The limit text when width × height RGBA pixels would pass max_decoded_bytes.
Status check_decoded_size(std::uint32_t width, std::uint32_t height);

// Any thread. Reads the file once, start to end, through ChunkReader's buffer.
// Failures: the format's text, the system's text for opening or reading, the limit
// text, or "{format} decoder: {message}" for content the decoder refuses.
Result<RgbaBitmap> decode_image_file(const std::filesystem::path& path);

}  // namespace kv::editor
