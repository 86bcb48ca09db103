// PNG through libpng: palettes, low bit depths and tRNS expanded, 16-bit samples
// scaled to 8, grey spread over R, G and B, and opaque alpha added where missing.
#include <png.h>

#include <csetjmp>
#include <string>

#include "editor/image_codecs.h"

namespace kv::editor {
namespace {

// Owns both libpng structs, so each return from decode_png frees them. `info` can still be null
// when its creation failed after that of `png`.
struct PngRead : JumpBackRead {
  using JumpBackRead::JumpBackRead;
  ~PngRead() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }

  png_structp png = nullptr;
  png_infop info = nullptr;
};

PngRead& of(png_structp png) {
  return *static_cast<PngRead*>(png_get_error_ptr(png));
}

// libpng requires that an error handler does not return. An error raised inside read_png comes
// back at the setjmp there, with the text already stored.
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  PngRead& r = of(png);
  r.message = message ? message : "";
  std::longjmp(r.jump, 1);
}

void on_warning(png_structp, png_const_charp) {}

// libpng has no way to take a short count, so a file that ends early becomes an error.
void on_read(png_structp png, png_bytep out, png_size_t size) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  if (r->file.read(out, size) != size) png_error(png, "short read");
}

// True when the image is read; false after a libpng error or a refused size.
bool read_png(PngRead& r) {
  if (setjmp(r.jump)) return false;
  png_set_read_fn(r.png, &r, on_read);
  png_read_info(r.png, r.info);
  const png_uint_32 width = png_get_image_width(r.png, r.info);
  const png_uint_32 height = png_get_image_height(r.png, r.info);
  // Has to come before the row loop, which writes into r.image.
  if (!r.take_size(width, height)) return false;
  const int colour = png_get_color_type(r.png, r.info);
  const bool has_trns = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
  png_set_expand(r.png);
  png_set_scale_16(r.png);
  if (!(colour & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(r.png);
  // png_set_expand already turns tRNS into alpha, so opaque alpha is added only when the file has
  // neither.
  if (!(colour & PNG_COLOR_MASK_ALPHA) && !has_trns) png_set_add_alpha(r.png, 0xFF, PNG_FILLER_AFTER);
  // Gives 7 for an interlaced image and 1 otherwise; it must be called before
  // png_read_update_info.
  const int passes = png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  // The rows must be RGBA by now: 400 bytes for a width of 100, whatever the file's own depth.
  if (png_get_rowbytes(r.png, r.info) != std::size_t{width} * 4) png_error(r.png, "unexpected row layout");

  // Each pass of an interlaced image adds pixels to the same rows, so they must keep what earlier
  // passes wrote.
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y)
      png_read_row(r.png, r.image.pixels.data() + y * r.image.row_bytes(), nullptr);
  return true;
}

}  // namespace

Result<RgbaBitmap> decode_png(ChunkReader& file, const ImageSizeCheck& check) {
  PngRead r(file, check);
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning);
  if (r.png) r.info = png_create_info_struct(r.png);
  if (!r.png || !r.info) return decoding_failure(file, "PNG", "out of memory");
  const bool read = read_png(r);
  return r.outcome(read, "PNG");
}

}  // namespace kv::editor
