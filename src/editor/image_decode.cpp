/*
 * Turns the path of an image file into an RGBA bitmap. The file name's extension alone picks the
 * decoder, which then reads the opened file through a ChunkReader. The size limit travels along as
 * a callback, and blank_image asks it before it takes pixel memory. The rest is what the decoders
 * share: the wording of their failures, and the state that has to outlast a jump out of a C
 * library.
 */
#include "editor/image_decode.h"

#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/os_error.h"
#include "editor/image_codecs.h"

namespace kv::editor {
namespace {

// Bytes outside A to Z pass unchanged, whatever the locale.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ascii_case_blind(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

Result<RgbaBitmap> decode_file(ImageFileFormat format, ChunkReader& file, const ImageSizeCheck& check) {
  switch (format) {
    case ImageFileFormat::png:
      return decode_png(file, check);
    case ImageFileFormat::jpeg:
      return decode_jpeg(file, check);
    case ImageFileFormat::gif:
      return decode_gif(file, check);
    case ImageFileFormat::webp:
      return decode_webp(file, check);
    case ImageFileFormat::bmp:
      return decode_bmp(file, check);
  }
  // Reached only by a value that is none of the enumerators.
  return fail("The image format is not supported");
}

}  // namespace

Result<ImageFileFormat> image_file_format(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // Refuses "photo", ".png" and "photo."; "a.b.PNG" goes on with "PNG".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
    return fail("The file name has no extension that tells its image format");
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  static constexpr struct {
    std::string_view extension;
    ImageFileFormat format;
  } known[] = {{"png", ImageFileFormat::png}, {"jpg", ImageFileFormat::jpeg}, {"jpeg", ImageFileFormat::jpeg},
               {"gif", ImageFileFormat::gif}, {"bmp", ImageFileFormat::bmp},  {"webp", ImageFileFormat::webp}};
  for (const auto& k : known)
    if (same_ascii_case_blind(extension, k.extension)) return k.format;
  return fail("The image format \"" + std::string(extension) + "\" is not supported");
}

Status check_decoded_size(std::uint32_t width, std::uint32_t height) {
  // Four bytes a pixel: 1000 × 500 counts as 2000000. A size exactly at the limit passes.
  if (std::uint64_t{width} * height * 4 <= max_decoded_bytes) return {};
  return fail("The image is too large: " + std::to_string(width) + " × " + std::to_string(height) +
              " pixels exceed the decoding limit of 512 MiB");
}

std::unexpected<std::string> decoding_failure(const ChunkReader& file, std::string_view format,
                                              std::string_view message) {
  // The reader's error goes out as it is, without the format's name in front.
  if (file.error()) return fail(*file.error());
  if (file.ran_out()) return fail(std::string(format) + " decoder: the file ends before the image does");
  return fail(std::string(format) + " decoder: " + std::string(message));
}

Result<RgbaBitmap> blank_image(const ImageSizeCheck& check, std::uint32_t width, std::uint32_t height) {
  if (auto fits = check(width, height); !fits) return fail(fits.error());
  RgbaBitmap image;
  image.width = width;
  image.height = height;
  image.pixels.resize(image.row_bytes() * height);
  return image;
}

// The refusal is kept in the object, not handed back as a string: a jump across a frame that holds
// a string would skip its destructor.
bool JumpBackRead::take_size(std::uint32_t width, std::uint32_t height) {
  auto made = blank_image(check, width, height);
  if (!made) {
    refusal = std::move(made.error());
    return false;
  }
  image = std::move(*made);
  return true;
}

// Moves the image out, so it is good for one call. The refusal is looked at before
// decoding_failure, which knows only the reader's state and the library's message.
Result<RgbaBitmap> JumpBackRead::outcome(bool read, std::string_view format) {
  if (read) return std::move(image);
  if (!refusal.empty()) return fail(refusal);
  return decoding_failure(file, format, message);
}

Result<RgbaBitmap> decode_image_file(const std::filesystem::path& path) {
  auto format = image_file_format(path);
  if (!format) return fail(format.error());
  auto file = ChunkReader::open(path);
  if (!file) return fail(file.error());
  // A named object, because decoders may hold a reference to it (JumpBackRead does) for as long as
  // they run.
  const ImageSizeCheck check = check_decoded_size;
  // Memory that runs out while decoding, as for a large canvas, becomes an ordinary failure with
  // the system's text instead of an exception for the caller.
  try {
    return decode_file(*format, *file, check);
  } catch (const std::bad_alloc&) {
    return fail_os(ENOMEM);
  }
}

}  // namespace kv::editor
