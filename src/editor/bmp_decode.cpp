// BMP read here, row by row straight into the image: the Windows and OS/2
// headers, 1-, 4- and 8-bit palettes, 16- and 32-bit pixels with or without
// bit masks, 24-bit pixels, and 4- and 8-bit run-length coding. Pixels are
// opaque unless a mask names an alpha channel; those a run-length file skips
// stay transparent.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "editor/image_codecs.h"

namespace kv::editor {
namespace {

constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

std::uint32_t u16_at(const std::uint8_t* p) {
  return p[0] | std::uint32_t{p[1]} << 8;
}
std::uint32_t u32_at(const std::uint8_t* p) {
  return p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// One channel of a bit mask, scaled to 8 bits; an empty mask reads as `absent`.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;

  explicit Channel(std::uint32_t m) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  std::uint8_t of(std::uint32_t pixel, std::uint8_t absent) const {
    if (!max) return absent;
    const std::uint64_t v = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

// A mask of contiguous bits or none.
bool contiguous(std::uint32_t mask) {
  if (!mask) return true;
  const std::uint32_t shifted = mask >> std::countr_zero(mask);
  return (shifted & (shifted + 1)) == 0;
}

struct Header {
  std::uint32_t width = 0, height = 0;
  bool top_down = false;
  std::uint32_t bits = 0, compression = kRgb, colours = 0;
  std::uint32_t masks[4] = {};  // red, green, blue, alpha
  bool has_masks = false;
  std::size_t palette_entry = 4;
};

class BmpReader {
 public:
  BmpReader(ChunkReader& file, const ImageSizeCheck& check) : file_(file), check_(check) {
    palette_.fill({0, 0, 0, 255});  // an index past the listed colours is black
  }

  Result<RgbaBitmap> read() {
    std::uint8_t head[14 + 124];
    if (!take(head, 18)) return ended();
    if (head[0] != 'B' || head[1] != 'M') return broken("not a BMP file");
    const std::uint32_t data_at = u32_at(head + 10);
    const std::uint32_t header_size = u32_at(head + 14);
    static constexpr std::uint32_t known[] = {12, 16, 40, 52, 56, 64, 108, 124};
    if (std::find(std::begin(known), std::end(known), header_size) == std::end(known))
      return broken("unknown header size " + std::to_string(header_size));
    if (!take(head + 18, header_size - 4)) return ended();
    Header h;
    if (auto bad = parse(head + 14, header_size, h); !bad.empty()) return broken(bad);
    // Masks after a Windows 3 header.
    if (header_size == 40 && (h.compression == kBitFields || h.compression == kAlphaBitFields)) {
      std::uint8_t masks[16];
      const std::size_t n = h.compression == kAlphaBitFields ? 16 : 12;
      if (!take(masks, n)) return ended();
      for (std::size_t i = 0; i < n / 4; ++i) h.masks[i] = u32_at(masks + 4 * i);
      h.has_masks = true;
    }
    if (auto bad = validate(h); !bad.empty()) return broken(bad);
    if (h.bits <= 8) {
      // No more than fit before the pixels, whatever the header claims.
      std::uint32_t entries = h.colours ? std::min(h.colours, 1u << h.bits) : 1u << h.bits;
      if (data_at > at_) entries = std::min<std::size_t>(entries, (data_at - at_) / h.palette_entry);
      for (std::uint32_t i = 0; i < entries; ++i) {
        std::uint8_t e[4];
        if (!take(e, h.palette_entry)) return ended();
        palette_[i] = {e[2], e[1], e[0], 255};
      }
    }
    if (data_at < at_) return broken("the pixel data starts inside the headers");
    if (!skip(data_at - at_)) return ended();

    auto image = blank_image(check_, h.width, h.height);
    if (!image) return image;
    const bool read = h.compression == kRle8 || h.compression == kRle4 ? run_lengths(h, *image) : rows(h, *image);
    if (!read) return ended();
    return image;
  }

 private:
  std::string parse(const std::uint8_t* p, std::uint32_t size, Header& h) {
    if (size == 12) {  // OS/2 1.x and Windows 2
      h.width = u16_at(p + 4), h.height = u16_at(p + 6), h.bits = u16_at(p + 10);
      h.palette_entry = 3;
      if (!h.width || !h.height) return "the image has no size";
      return u16_at(p + 8) == 1 ? "" : "the planes are not 1";
    }
    const auto width = static_cast<std::int32_t>(u32_at(p + 4));
    const auto height = static_cast<std::int32_t>(u32_at(p + 8));
    if (width <= 0 || height == 0 || height == INT32_MIN) return "the image has no size";
    h.width = static_cast<std::uint32_t>(width);
    h.top_down = height < 0;
    h.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
    if (u16_at(p + 12) != 1) return "the planes are not 1";
    h.bits = u16_at(p + 14);
    if (size >= 20) h.compression = u32_at(p + 16);
    if (size >= 36) h.colours = u32_at(p + 32);
    // OS/2 2.x: the same fields, but compressions 3 and 4 mean Huffman and 24-bit runs.
    if ((size == 16 || size == 64) && h.compression > kRle4) return "the compression is not supported";
    if (size >= 52 && size != 64) {
      for (int i = 0; i < (size >= 56 ? 4 : 3); ++i) h.masks[i] = u32_at(p + 40 + 4 * i);
      h.has_masks = h.compression == kBitFields || h.compression == kAlphaBitFields;
    }
    return "";
  }

  static std::string validate(Header& h) {
    switch (h.compression) {
      case kRgb:
        if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 16 && h.bits != 24 && h.bits != 32)
          return "the bit depth " + std::to_string(h.bits) + " is not supported";
        break;
      case kRle8:
      case kRle4:
        if (h.bits != (h.compression == kRle8 ? 8u : 4u)) return "the run-length coding does not fit the bit depth";
        if (h.top_down) return "a run-length image cannot be stored top first";
        break;
      case kBitFields:
      case kAlphaBitFields:
        if (h.bits != 16 && h.bits != 32) return "bit masks need 16 or 32 bits per pixel";
        break;
      default:
        return "the compression is not supported";
    }
    if (!h.has_masks && h.bits == 16) h.masks[0] = 0x7C00, h.masks[1] = 0x03E0, h.masks[2] = 0x001F, h.masks[3] = 0;
    if (!h.has_masks && h.bits == 32) h.masks[0] = 0xFF0000, h.masks[1] = 0xFF00, h.masks[2] = 0xFF, h.masks[3] = 0;
    if (!h.has_masks) h.masks[3] = 0;  // without masks the fourth byte is not alpha
    for (std::uint32_t m : h.masks)
      if (!contiguous(m)) return "a bit mask is not contiguous";
    return "";
  }

  // Uncompressed rows: each is read into the start of its own image row and
  // widened to RGBA from its end backwards, so that no pixel is overwritten
  // before it is read (a packed row is never longer than its RGBA form).
  bool rows(const Header& h, RgbaBitmap& image) {
    const std::size_t stride = (std::size_t{h.width} * h.bits + 31) / 32 * 4;
    const Channel r(h.masks[0]), g(h.masks[1]), b(h.masks[2]), a(h.masks[3]);
    for (std::uint32_t i = 0; i < h.height; ++i) {
      const std::uint32_t y = h.top_down ? i : h.height - 1 - i;
      std::uint8_t* row = image.pixels.data() + std::size_t{y} * image.row_bytes();
      if (!take(row, stride)) return false;
      for (std::uint32_t x = h.width; x-- > 0;) {
        std::uint8_t* out = row + std::size_t{x} * 4;
        if (h.bits <= 8) {
          const std::size_t bit = std::size_t{x} * h.bits;
          const unsigned index = (row[bit / 8] >> (8 - h.bits - bit % 8)) & ((1u << h.bits) - 1);
          std::memcpy(out, palette_[index].data(), 4);
        } else if (h.bits == 24) {
          const std::uint8_t* in = row + std::size_t{x} * 3;
          const std::uint8_t blue = in[0], green = in[1], red = in[2];
          out[0] = red, out[1] = green, out[2] = blue, out[3] = 255;
        } else {
          const std::uint32_t px = h.bits == 16 ? u16_at(row + std::size_t{x} * 2) : u32_at(row + std::size_t{x} * 4);
          out[0] = r.of(px, 0), out[1] = g.of(px, 0), out[2] = b.of(px, 0), out[3] = a.of(px, 255);
        }
      }
    }
    return true;
  }

  // Run-length coded rows, bottom first, ended by an end-of-image mark.
  bool run_lengths(const Header& h, RgbaBitmap& image) {
    const bool four = h.compression == kRle4;
    std::uint32_t x = 0, line = 0;  // line counts from the bottom
    const auto put = [&](unsigned index) {
      if (x < h.width && line < h.height) {
        std::uint8_t* out = image.pixels.data() + std::size_t{h.height - 1 - line} * image.row_bytes() + x * 4;
        std::memcpy(out, palette_[index & 0xFF].data(), 4);
      }
      ++x;
    };
    for (;;) {
      std::uint8_t pair[2];
      if (!take(pair, 2)) return false;
      if (pair[0]) {  // a run of one index, or two alternating
        for (unsigned i = 0; i < pair[0]; ++i) put(four ? (i % 2 ? pair[1] & 0x0F : pair[1] >> 4) : pair[1]);
        continue;
      }
      switch (pair[1]) {
        case 0:  // end of line
          x = 0, ++line;
          break;
        case 1:  // end of image
          return true;
        case 2: {  // move right and up
          std::uint8_t delta[2];
          if (!take(delta, 2)) return false;
          x += delta[0], line += delta[1];
          break;
        }
        default: {  // indices as they are, padded to an even number of bytes
          const unsigned count = pair[1];
          const std::size_t bytes = four ? (count + 1) / 2 : count;
          std::uint8_t literal[256];
          if (!take(literal, bytes + bytes % 2)) return false;
          for (unsigned i = 0; i < count; ++i)
            put(four ? (i % 2 ? literal[i / 2] & 0x0F : literal[i / 2] >> 4) : literal[i]);
        }
      }
      if (line >= h.height) return true;  // past the top: nothing more can show
    }
  }

  bool take(std::uint8_t* out, std::size_t n) {
    const std::size_t got = file_.read(out, n);
    at_ += got;
    return got == n;
  }
  bool skip(std::size_t n) {
    std::uint8_t scratch[256];
    while (n) {
      const std::size_t part = std::min(n, sizeof scratch);
      if (!take(scratch, part)) return false;
      n -= part;
    }
    return true;
  }
  std::unexpected<std::string> ended() const { return decoding_failure(file_, "BMP", "the file ends early"); }
  std::unexpected<std::string> broken(const std::string& why) const { return decoding_failure(file_, "BMP", why); }

  ChunkReader& file_;
  const ImageSizeCheck& check_;
  std::size_t at_ = 0;
  std::array<std::array<std::uint8_t, 4>, 256> palette_;
};

}  // namespace

Result<RgbaBitmap> decode_bmp(ChunkReader& file, const ImageSizeCheck& check) {
  return BmpReader(file, check).read();
}

}  // namespace kv::editor
