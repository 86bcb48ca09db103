// JPEG through libjpeg-turbo: grey, YCbCr and RGB come out as RGBA from the
// library; CMYK and YCCK come out as CMYK and are turned into RGB here.
// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
// keep the order above
#include <jpeglib.h>
// keep after jpeglib.h
#include <jerror.h>

#include <csetjmp>

#include "editor/image_codecs.h"
#include "editor/image_decode.h"

namespace kv::editor {
namespace {

struct JpegRead : JumpBackRead {
  using JumpBackRead::JumpBackRead;
  ~JpegRead() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }

  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_source_mgr source{};
  bool created = false;
};

// cinfo is the first thing a JpegRead's callbacks need; client_data leads back to it.
JpegRead& of(j_common_ptr cinfo) {
  return *static_cast<JpegRead*>(cinfo->client_data);
}
JpegRead& of(j_decompress_ptr cinfo) {
  return *static_cast<JpegRead*>(cinfo->client_data);
}

[[noreturn]] void on_error(j_common_ptr cinfo) {
  JpegRead& r = of(cinfo);
  char text[JMSG_LENGTH_MAX] = {};
  (*cinfo->err->format_message)(cinfo, text);
  // The library's own arrays passed their budget; it has no disk to spill to.
  r.message = cinfo->err->msg_code == JERR_NO_BACKING_STORE
                  ? "the image needs more memory to decode than the limit of 512 MiB"
                  : text;
  std::longjmp(r.jump, 1);
}

// Warnings (corrupt but readable data) let decoding go on, as viewers do.
void on_message(j_common_ptr, int) {}
void on_output(j_common_ptr) {}

boolean fill_input(j_decompress_ptr cinfo) {
  JpegRead& r = of(cinfo);
  auto chunk = r.file.next_chunk();
  // A file that ends early is a failure rather than an image padded with grey.
  if (chunk.empty()) ERREXIT(cinfo, JERR_INPUT_EOF);
  cinfo->src->next_input_byte = chunk.data();
  cinfo->src->bytes_in_buffer = chunk.size();
  return TRUE;
}

void skip_input(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  auto* src = cinfo->src;
  std::size_t left = static_cast<std::size_t>(count);
  while (left > src->bytes_in_buffer) {
    left -= src->bytes_in_buffer;
    src->bytes_in_buffer = 0;
    fill_input(cinfo);
  }
  src->next_input_byte += left;
  src->bytes_in_buffer -= left;
}

void no_op(j_decompress_ptr) {}

// CMYK in place over the row: Adobe's files store the inks inverted.
void cmyk_to_rgba(std::uint8_t* row, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, row += 4) {
    unsigned c = row[0], m = row[1], y = row[2], k = row[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    row[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    row[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    row[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    row[3] = 255;
  }
}

bool read_jpeg(JpegRead& r) {
  if (setjmp(r.jump)) return false;
  j_decompress_ptr cinfo = &r.cinfo;
  jpeg_read_header(cinfo, TRUE);
  if (auto fits = r.check(cinfo->image_width, cinfo->image_height); !fits) {
    r.refusal = fits.error();
    return false;
  }
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  // A progressive or multi-scan file keeps every coefficient of the picture
  // until its last scan, which can take more than its pixels; a small file
  // can claim them all. The library's memory has a budget of its own, and the
  // pixels are taken only once it has read that far.
  cinfo->mem->max_memory_to_use = static_cast<long>(max_decoded_bytes);
  jpeg_start_decompress(cinfo);
  if (!r.take_size(cinfo->image_width, cinfo->image_height)) return false;
  if (cinfo->output_components != 4 || cinfo->output_width != cinfo->image_width ||
      cinfo->output_height != cinfo->image_height)
    ERREXIT(cinfo, JERR_CONVERSION_NOTIMPL);

  while (cinfo->output_scanline < cinfo->output_height) {
    std::uint8_t* row = r.image.pixels.data() + std::size_t{cinfo->output_scanline} * r.image.row_bytes();
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(cinfo, rows, 1) != 1) ERREXIT(cinfo, JERR_INPUT_EOF);
    if (cmyk) cmyk_to_rgba(row, r.image.width, cinfo->saw_Adobe_marker);
  }
  return true;
}

}  // namespace

Result<RgbaBitmap> decode_jpeg(ChunkReader& file, const ImageSizeCheck& check) {
  JpegRead r(file, check);
  r.cinfo.err = jpeg_std_error(&r.errors);
  r.errors.error_exit = on_error;
  r.errors.emit_message = on_message;
  r.errors.output_message = on_output;
  r.cinfo.client_data = &r;
  if (setjmp(r.jump)) return decoding_failure(file, "JPEG", r.message);
  jpeg_create_decompress(&r.cinfo);
  r.created = true;
  r.source.init_source = no_op;
  r.source.fill_input_buffer = fill_input;
  r.source.skip_input_data = skip_input;
  r.source.resync_to_restart = jpeg_resync_to_restart;
  r.source.term_source = no_op;
  r.cinfo.src = &r.source;
  const bool read = read_jpeg(r);
  return r.outcome(read, "JPEG");
}

}  // namespace kv::editor
