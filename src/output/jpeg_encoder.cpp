#include "output/jpeg_encoder.h"

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kv::output {
namespace {

constexpr std::uint32_t max_jpeg_side = 65535;

struct ErrorHandler {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
  auto* handler = reinterpret_cast<ErrorHandler*>(cinfo->err);
  handler->message[0] = 0;
  (*handler->pub.format_message)(cinfo, handler->message);
  std::longjmp(handler->jump, 1);
}

void ignore_jpeg_message(j_common_ptr) {}

// libjpeg writes the quantisation tables ahead of the frame header; the files here
// carry SOF0 right after APP0. The header is held back until its scan header is
// complete, put in that order and then let through, followed by the entropy-coded data.
class Destination {
 public:
  explicit Destination(BufferedFileWriter& out) : out_(out) {
    manager_.self = this;
    manager_.pub.init_destination = [](j_compress_ptr) {};
    manager_.pub.empty_output_buffer = [](j_compress_ptr cinfo) -> boolean {
      Destination* self = of(cinfo);
      if (!self->pass_on(self->buffer_, sizeof self->buffer_)) abort(cinfo);
      self->rewind();
      return TRUE;
    };
    manager_.pub.term_destination = [](j_compress_ptr cinfo) {
      Destination* self = of(cinfo);
      if (!self->pass_on(self->buffer_, sizeof self->buffer_ - self->manager_.pub.free_in_buffer)) abort(cinfo);
      if (!self->header_done_ && !self->write(self->header_.data(), self->header_.size())) abort(cinfo);
    };
    rewind();
  }
  jpeg_destination_mgr* manager() { return &manager_.pub; }
  const std::string& error() const { return error_; }

 private:
  // libjpeg hands back the manager; the manager leads back to this object.
  struct Manager {
    jpeg_destination_mgr pub;
    Destination* self;
  };
  static Destination* of(j_compress_ptr cinfo) { return reinterpret_cast<Manager*>(cinfo->dest)->self; }

  void rewind() {
    manager_.pub.next_output_byte = buffer_;
    manager_.pub.free_in_buffer = sizeof buffer_;
  }

  // The write error is kept in error_; no object with a destructor is alive here.
  [[noreturn]] static void abort(j_compress_ptr cinfo) {
    auto* handler = reinterpret_cast<ErrorHandler*>(cinfo->err);
    std::longjmp(handler->jump, 2);
  }

  bool write(const std::uint8_t* data, std::size_t size) {
    auto written = out_.write(data, size);
    if (!written) error_ = written.error();
    return written.has_value();
  }

  bool pass_on(const std::uint8_t* data, std::size_t size) {
    if (header_done_) return write(data, size);
    header_.insert(header_.end(), data, data + size);
    std::size_t scan_end = complete_header_size();
    if (!scan_end) return true;
    header_done_ = true;
    return write_reordered(scan_end) && write(header_.data() + scan_end, header_.size() - scan_end);
  }

  // The size of SOI and the segments up to the end of SOS, or 0 while it is not all there.
  std::size_t complete_header_size() const {
    std::size_t at = 2;
    while (at + 4 <= header_.size()) {
      std::size_t end = at + 2 + (std::size_t{header_[at + 2]} << 8 | header_[at + 3]);
      if (end > header_.size()) return 0;
      if (header_[at + 1] == 0xDA) return end;
      at = end;
    }
    return 0;
  }

  // SOI, the APPn segments, SOF0, then the tables and SOS as libjpeg wrote them.
  bool write_reordered(std::size_t scan_end) {
    struct Segment {
      std::size_t at, size;
      std::uint8_t marker;
    } segments[32];
    std::size_t count = 0;
    for (std::size_t at = 2; at < scan_end && count < std::size(segments);) {
      std::size_t size = 2 + (std::size_t{header_[at + 2]} << 8 | header_[at + 3]);
      segments[count++] = {at, size, header_[at + 1]};
      at += size;
    }
    const auto is_app = [](std::uint8_t m) { return m >= 0xE0 && m <= 0xEF; };
    bool ok = write(header_.data(), 2);
    for (int round = 0; round < 3; ++round)
      for (std::size_t i = 0; i < count; ++i) {
        const Segment& s = segments[i];
        bool now = round == 0   ? is_app(s.marker)
                   : round == 1 ? s.marker == 0xC0
                                : !is_app(s.marker) && s.marker != 0xC0;
        if (now) ok = ok && write(header_.data() + s.at, s.size);
      }
    return ok;
  }

  Manager manager_{};
  BufferedFileWriter& out_;
  std::uint8_t buffer_[16384];
  std::vector<std::uint8_t> header_;
  bool header_done_ = false;
  std::string error_;
};

struct Compressor {
  jpeg_compress_struct cinfo{};
  ErrorHandler errors{};
  ~Compressor() { jpeg_destroy_compress(&cinfo); }
};

// Everything libjpeg may jump out of; no local here has a destructor.
bool compress(Compressor& c, Destination& destination, const std::uint8_t* rgb, std::uint32_t width,
              std::uint32_t height, int quality) {
  c.cinfo.err = jpeg_std_error(&c.errors.pub);
  c.errors.pub.error_exit = on_jpeg_error;
  c.errors.pub.output_message = ignore_jpeg_message;
  if (setjmp(c.errors.jump)) return false;

  jpeg_create_compress(&c.cinfo);
  c.cinfo.dest = destination.manager();
  c.cinfo.image_width = width;
  c.cinfo.image_height = height;
  c.cinfo.input_components = 3;
  c.cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c.cinfo);
  jpeg_set_quality(&c.cinfo, quality, TRUE);  // the IJG scaling, entries kept in 1..255
  for (int i = 0; i < 3; ++i) {
    c.cinfo.comp_info[i].h_samp_factor = 1;
    c.cinfo.comp_info[i].v_samp_factor = 1;
  }
  c.cinfo.optimize_coding = FALSE;  // the typical tables of the standard
  c.cinfo.write_JFIF_header = TRUE;
  c.cinfo.JFIF_major_version = 1;
  c.cinfo.JFIF_minor_version = 2;
  c.cinfo.density_unit = 0;
  c.cinfo.X_density = 1;
  c.cinfo.Y_density = 1;
  c.cinfo.restart_interval = 0;
  c.cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&c.cinfo, TRUE);

  const std::size_t stride = std::size_t{width} * 3;
  JSAMPROW rows[16];
  while (c.cinfo.next_scanline < height) {
    JDIMENSION first = c.cinfo.next_scanline, count = 0;
    for (; count < 16 && first + count < height; ++count)
      rows[count] = const_cast<JSAMPROW>(rgb + std::size_t{first + count} * stride);
    jpeg_write_scanlines(&c.cinfo, rows, count);
  }
  jpeg_finish_compress(&c.cinfo);
  return true;
}

}  // namespace

void flatten_onto_white(const RgbaBitmap& image, std::uint8_t* rgb) {
  std::size_t pixels = std::size_t{image.width} * image.height;
  const std::uint8_t* in = image.pixels.data();
  std::uint8_t* out = rgb;
  for (std::size_t i = 0; i < pixels; ++i, in += 4, out += 3) {
    std::uint32_t a = in[3];
    if (a == 255) {
      out[0] = in[0], out[1] = in[1], out[2] = in[2];
      continue;
    }
    std::uint32_t white = 255 * (255 - a);
    for (int k = 0; k < 3; ++k) out[k] = static_cast<std::uint8_t>((in[k] * a + white) / 255);
  }
}

kv::Status encode_jpeg(const RgbaBitmap& image, std::uint8_t quality, BufferedFileWriter& out) {
  if (image.width < 1 || image.height < 1 || image.width > max_jpeg_side || image.height > max_jpeg_side)
    return kv::fail("Invalid image size (" + std::to_string(image.width) + " x " + std::to_string(image.height) +
                    ") to encode as JPEG: width and height must be >= 1 and <= 65535");
  int q = quality < 10 ? 10 : quality > 100 ? 100 : quality;
  // Left uninitialised: the flattening writes every byte.
  auto rgb = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{image.width} * image.height * 3);
  flatten_onto_white(image, rgb.get());

  Destination destination(out);
  Compressor compressor;
  if (!compress(compressor, destination, rgb.get(), image.width, image.height, q)) {
    if (!destination.error().empty()) return kv::fail(destination.error());
    return kv::fail(compressor.errors.message);
  }
  return {};
}

}  // namespace kv::output
