/*
 * Gives the output tests scratch folders, repeatable images and two ways to read a written file
 * back. One way decodes the file at a path to pixels through libpng or libjpeg, and gives nothing
 * on failure. The other walks bytes loaded by read_file and lists PNG chunks or JPEG segments, so
 * that a test can check the structure that a decoder hides. Both walkers stop at the first piece
 * that does not fit in the file and return what they have found so far.
 */
#include "image_files.h"

#include <jpeglib.h>
#include <libdeflate.h>
#include <png.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

namespace kv::output::testing {

ScratchFolder::ScratchFolder() {
  // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the
  // folder's real name.
  std::string pattern = (std::filesystem::temp_directory_path() / "kv-output-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // The error_code overloads keep a filesystem error from throwing out of the destructor. Owner
  // rights come back first, because entries cannot be removed from a folder that a test left
  // read-only.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

RgbaBitmap make_test_image(std::uint32_t width, std::uint32_t height, bool varied_alpha, std::uint32_t seed) {
  RgbaBitmap image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::mt19937 random(seed);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &image.pixels[(std::size_t{y} * width + x) * 4];
      // Drawn for block pixels too, so the noise at a position does not depend on the block
      // pattern.
      unsigned noise = random() % 7;
      bool block = ((x / 13) + (y / 9)) % 5 == 0;
      // The max avoids dividing by zero for a width of 1. Noise can carry the sum past 255, where
      // the cast wraps it: 255 + 6 becomes 5, a sharp edge.
      p[0] = static_cast<std::uint8_t>(block ? 250 : (x * 255 / std::max(1u, width - 1) + noise));
      p[1] = static_cast<std::uint8_t>(block ? 20 : (y * 255 / std::max(1u, height - 1) + noise));
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      p[3] = varied_alpha ? static_cast<std::uint8_t>((x * 7 + y * 3) & 0xFF) : 255;
    }
  return image;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, not an error.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::optional<RgbaBitmap> decode_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from the format.
  image.format = PNG_FORMAT_RGBA;
  RgbaBitmap out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  bool ok = png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  if (!ok) return std::nullopt;
  return out;
}

namespace {

struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

bool decode_jpeg_into(jpeg_decompress_struct& cinfo, const std::vector<std::uint8_t>& file, RgbImage& out) {
  JpegErrors errors;
  cinfo.err = jpeg_std_error(&errors.pub);
  // libjpeg's default error_exit ends the process; this one jumps back to the setjmp below. The
  // cast works because `pub` is the first member of JpegErrors.
  errors.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1); };
  errors.pub.output_message = [](j_common_ptr) {};
  // Has to come before the first libjpeg call that can fail. `cinfo` and `out` belong to the
  // caller, so they outlive the jump.
  if (setjmp(errors.jump)) return false;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.pixels.resize(std::size_t{out.width} * out.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + std::size_t{cinfo.output_scanline} * out.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

std::optional<RgbImage> decode_jpeg(const std::string& path) {
  std::vector<std::uint8_t> file = read_file(path);
  jpeg_decompress_struct cinfo{};
  RgbImage out;
  bool ok = decode_jpeg_into(cinfo, file, out);
  // Runs after success and failure alike, as decode_jpeg_into leaves the release to its caller.
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return std::nullopt;
  return out;
}

std::vector<PngChunk> read_png_chunks(const std::vector<std::uint8_t>& file) {
  std::vector<PngChunk> chunks;
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0) return chunks;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    std::size_t length = be32(&file[at]);
    // The 12 bytes around the data are length, type and CRC, 4 each; a chunk with no data takes
    // just those 12.
    if (at + 12 + length > file.size()) break;
    PngChunk chunk;
    chunk.type.assign(reinterpret_cast<const char*>(&file[at + 4]), 4);
    chunk.data.assign(file.begin() + static_cast<long>(at + 8), file.begin() + static_cast<long>(at + 8 + length));
    // The CRC covers type and data but not the length field, hence length + 4 bytes from the type
    // on.
    std::uint32_t crc = libdeflate_crc32(0, &file[at + 4], length + 4);
    chunk.crc_ok = crc == be32(&file[at + 8 + length]);
    chunks.push_back(std::move(chunk));
    at += 12 + length;
  }
  return chunks;
}

std::vector<JpegSegment> read_jpeg_segments(const std::vector<std::uint8_t>& file, std::size_t* scan_bytes) {
  std::vector<JpegSegment> segments;
  if (file.size() < 2 || file[0] != 0xFF || file[1] != 0xD8) return segments;
  segments.push_back({0xD8, {}});
  std::size_t at = 2;
  while (at + 4 <= file.size() && file[at] == 0xFF) {
    std::uint8_t marker = file[at + 1];
    // The length counts its own two bytes but not the marker: a length of 16 means 14 payload
    // bytes, and the next marker is 2 + 16 bytes on.
    std::size_t length = std::size_t{file[at + 2]} << 8 | file[at + 3];
    if (at + 2 + length > file.size()) break;
    segments.push_back({marker, std::vector<std::uint8_t>(file.begin() + static_cast<long>(at + 4),
                                                          file.begin() + static_cast<long>(at + 2 + length))});
    at += 2 + length;
    if (marker == 0xDA) {
      // Entropy-coded data runs to the EOI marker (0xFF 0x00 is a stuffed byte).
      std::size_t start = at;
      while (at + 1 < file.size() && !(file[at] == 0xFF && file[at + 1] != 0x00)) ++at;
      // The scan is only measured here; its bytes are not added to the 0xDA payload.
      if (scan_bytes) *scan_bytes = at - start;
      if (at + 1 < file.size() && file[at + 1] == 0xD9) segments.push_back({0xD9, {}});
      at += 2;
      if (at != file.size()) segments.push_back({0x00, {}});  // anything after EOI shows as a bogus entry
      break;
    }
  }
  return segments;
}

}  // namespace kv::output::testing
