// Image files made here with the formats' own encoders, opened the way the
// editor opens them.
#include "editor/image_decode.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/platform/temp_folder.h"

namespace kv::editor {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// The file is truncated on opening, so a test may write the same name again for each case, as the
// JPEG and BMP tables do. An empty `bytes` leaves an empty file.
void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The stream buffer iterators copy every byte as it is; a formatted read would skip whitespace
// bytes. A file that cannot be opened gives an empty vector, not an error.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The fields are filled by position. 16-bit samples are the exception to the file's order: they
// are given low byte first, and write_png has them swapped. `trns` may be shorter than `palette`;
// the colours it does not reach are opaque. With `header_only` the samples are not looked at and
// may be empty.
struct PngSpec {
  std::uint32_t width, height;
  int colour_type, bit_depth;
  Bytes samples;  // rows as the file stores them
  std::vector<png_color> palette = {};
  Bytes trns = {};
  bool interlaced = false;
  bool header_only = false;
};

// An ASSERT returns only from the function it stands in and needs that function to return void.
// After a failure here the calling test goes on, and fails later when it opens the file.
void write_png(const fs::path& path, const PngSpec& spec) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.colour_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  if (!spec.trns.empty()) png_set_tRNS(png, info, spec.trns.data(), static_cast<int>(spec.trns.size()), nullptr);
  // The palette and the transparency must be set before this call, which writes the chunks that
  // come before the pixel data. The byte swap below is a transformation of the rows and is set
  // after it.
  png_write_info(png, info);
  if (spec.header_only) {
    // The header followed by the start of an empty pixel data chunk.
    static const std::uint8_t idat[] = {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E};
    // libpng writes through the same FILE, so the bytes added by hand land right behind what it
    // has put out. Neither the image nor the end is written: the file states its size and has no
    // pixels to back it.
    png_write_flush(png);
    std::fwrite(idat, 1, sizeof idat, f);
  } else {
    if (spec.bit_depth == 16) png_set_swap(png);  // samples below are little-endian
    // The row length comes from the data, so the samples must divide evenly by the height, which
    // cannot be zero. The interlaced case has 18 samples of two bytes over 2 rows: 36 / 2 = 18
    // bytes, three RGB pixels of 6 bytes each.
    const std::size_t stride = spec.samples.size() / spec.height;
    std::vector<png_bytep> rows;
    for (std::uint32_t y = 0; y < spec.height; ++y)
      rows.push_back(const_cast<png_bytep>(spec.samples.data()) + y * stride);
    // It takes all the row pointers at once because an interlaced image goes through the rows once
    // for each Adam7 pass; a single pass of row writes would do only for the plain ones.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// Two bytes per value, low byte first: 1000 is 0x03E8 and becomes E8 03. Bits above the sixteenth
// are dropped.
Bytes u16le(std::initializer_list<unsigned> values) {
  Bytes out;
  for (unsigned v : values)
    out.push_back(static_cast<std::uint8_t>(v)), out.push_back(static_cast<std::uint8_t>(v >> 8));
  return out;
}

// A whole JPEG, or with `rows` set only the headers and that many rows of it.
Bytes jpeg_bytes(std::uint32_t width, std::uint32_t height, J_COLOR_SPACE space, int components, const Bytes& pixel,
                 std::uint32_t rows = 0, bool progressive = false) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  // The error manager has to be in place before the compressor is created, since creating it can
  // already report an error.
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  // The defaults pick the file's colour space from `in_color_space`, so that must be set first.
  // They also set a quality and the sampling factors, so the quality and the progressive changes
  // have to follow or they would be overwritten.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  if (progressive) {
    // Full-resolution colour: the most coefficient memory a picture can need.
    for (int c = 0; c < cinfo.num_components; ++c)
      cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    jpeg_simple_progression(&cinfo);
  }
  jpeg_start_compress(&cinfo, TRUE);
  // One row serves for the whole picture, so it is a single flat colour. Such a colour comes
  // through the lossy encoding nearly unchanged, which lets the tests compare pixels with a small
  // tolerance.
  Bytes row;
  for (std::uint32_t x = 0; x < width; ++x) row.insert(row.end(), pixel.begin(), pixel.end());
  JSAMPROW rowp = row.data();
  // At least one row has to be written even for a cut-off file: libjpeg holds the frame and scan
  // headers back until the first scanlines arrive.
  const std::uint32_t wanted = rows ? rows : height;
  for (std::uint32_t y = 0; y < wanted; ++y) jpeg_write_scanlines(&cinfo, &rowp, 1);
  Bytes out;
  if (rows) {
    // `size` is filled in only when the compression finishes, so the end of the output is read
    // from the destination manager. Finishing is not possible here, because libjpeg treats missing
    // scanlines as an error; the compression is aborted instead.
    out.assign(buffer, cinfo.dest->next_output_byte);
    jpeg_abort_compress(&cinfo);
  } else {
    jpeg_finish_compress(&cinfo);
    out.assign(buffer, buffer + size);
  }
  jpeg_destroy_compress(&cinfo);
  // jpeg_mem_dest allocates this buffer with malloc and leaves it to the caller; destroying the
  // compressor does not release it. The bytes were copied into `out` before.
  std::free(buffer);
  return out;
}

// `left` and `top` place the frame on the GIF's screen, which may be larger. `indices` holds one
// byte per pixel, `width` × `height` of them in rows from the top, unless write_gif is told to
// leave the data out.
struct GifFrame {
  int left, top, width, height;
  Bytes indices;
  int transparent = NO_TRANSPARENT_COLOR;
};

void write_gif(const fs::path& path, int width, int height, const std::vector<GifColorType>& colours,
               const std::vector<GifFrame>& frames, bool data = true) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  ASSERT_TRUE(gif);
  // giflib accepts only a power of two as the number of colours and returns null for others; the
  // tests pass two or four. The map is a copy, released at the end of this function.
  ColorMapObject* map = GifMakeMapObject(static_cast<int>(colours.size()), colours.data());
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, width, height, 8, 0, map);
  for (const GifFrame& f : frames) {
    GraphicsControlBlock control{};
    control.TransparentColor = f.transparent;
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);
    // A graphics control extension applies to the image that follows it, so it must be written
    // before the image descriptor. It carries the transparent index and is the reason the file is
    // marked as GIF89a above.
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension);
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, nullptr);
    // Without data the file stops after the first frame's descriptor: the sizes are stated, no
    // pixel follows, and further frames are not written.
    if (!data) break;
    for (int y = 0; y < f.height; ++y)
      EGifPutLine(gif, const_cast<GifPixelType*>(f.indices.data()) + y * f.width, f.width);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
}

// Rows are packed, four bytes a pixel. The encoder allocates `out`, which must go back through
// WebPFree. Pixels with alpha 0 may come back with another colour, as this call does not keep what
// is invisible.
Bytes webp_lossless(const Bytes& rgba, int width, int height) {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &out);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// Declared here because webp_animation needs it ahead of its definition.
void put_le(Bytes& out, std::uint32_t value, int bytes);

// An animated WebP: a canvas of `width` × `height` and its frames, each a
// lossless picture placed at (x, y), x and y even.
struct WebpFrame {
  int x, y, width, height;
  Bytes rgba;
};
// `body` starts at the "WEBP" tag, because the RIFF size counts everything behind the size field:
// its length can be written as it stands. Width and height are stored less one, so a canvas of 4 ×
// 2 is written as 3 and 1.
Bytes webp_animation(int width, int height, const std::vector<WebpFrame>& frames) {
  Bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  put_le(body, 10, 4);
  body.push_back(0x12);  // animation, alpha
  put_le(body, 0, 3), put_le(body, static_cast<std::uint32_t>(width - 1), 3);
  put_le(body, static_cast<std::uint32_t>(height - 1), 3);
  body.insert(body.end(), {'A', 'N', 'I', 'M'});
  put_le(body, 6, 4), put_le(body, 0xFF00FF00, 4), put_le(body, 0, 2);  // a green background, looping
  for (const WebpFrame& f : frames) {
    const Bytes still = webp_lossless(f.rgba, f.width, f.height);
    // The first 12 bytes of a still WebP are "RIFF", the size and "WEBP". What remains is a
    // complete chunk with its own header and padding, which fits unchanged into an animation
    // frame.
    const Bytes chunk(still.begin() + 12, still.end());  // its VP8L chunk
    body.insert(body.end(), {'A', 'N', 'M', 'F'});
    // The 16 are the frame's own fields ahead of the picture: five of three bytes (x, y, width,
    // height, duration) and one byte of flags.
    put_le(body, static_cast<std::uint32_t>(16 + chunk.size()), 4);
    // The format counts offsets in steps of two pixels: x = 2 is stored as 1, and an odd offset
    // would lose its last bit.
    put_le(body, static_cast<std::uint32_t>(f.x / 2), 3), put_le(body, static_cast<std::uint32_t>(f.y / 2), 3);
    put_le(body, static_cast<std::uint32_t>(f.width - 1), 3), put_le(body, static_cast<std::uint32_t>(f.height - 1), 3);
    put_le(body, 100, 3), body.push_back(0);  // 100 ms, blended over the canvas, not disposed
    body.insert(body.end(), chunk.begin(), chunk.end());
  }
  Bytes file = {'R', 'I', 'F', 'F'};
  put_le(file, static_cast<std::uint32_t>(body.size()), 4);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// The pixbuf borrows `rgb` without copying or freeing it, so the bytes must outlive the save;
// unreferencing drops only the wrapper. Input rows are packed from the top, and the BMP writer
// does the reordering and padding.
void write_bmp(const fs::path& path, const Bytes& rgb, int width, int height) {
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, false, 8, width, height, width * 3, nullptr, nullptr);
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "bmp", nullptr, nullptr));
  g_object_unref(pixbuf);
}

// Appends the lowest `bytes` bytes, low one first: 2835 is 0x0B13, which in four bytes gives 13 0B
// 00 00. `bytes` must be at most 4, as a shift by 32 or more is undefined for this type. A
// negative size cast to unsigned keeps its two's complement form.
void put_le(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// GoogleTest builds a new fixture for each test, so every test has a folder of its own and names
// cannot collide between tests. `file` only forms a path; it creates nothing.
class ImageDecodeTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return folder.path() / name; }
  Result<RgbaBitmap> open(const fs::path& path) const { return decode_image_file(path); }

  platform::test::TempFolder folder;
};

void expect_image(const Result<RgbaBitmap>& got, std::uint32_t width, std::uint32_t height, const Bytes& rgba,
                  int tolerance = 0) {
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->width, width);
  ASSERT_EQ(got->height, height);
  // The lengths must agree before the loop, which indexes both buffers with the same counter. The
  // tolerance is per channel, and 0 asks for exact equality.
  ASSERT_EQ(got->pixels.size(), rgba.size());
  for (std::size_t i = 0; i < rgba.size(); ++i)
    ASSERT_NEAR(got->pixels[i], rgba[i], tolerance) << "pixel " << i / 4 << " channel " << i % 4;
}

TEST_F(ImageDecodeTest, PngColourTypesComeOutAsEightBitRgba) {
  const std::vector<png_color> palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  // The values tell rounding from cutting: 1000 × 255 / 65535 is 3.89, so 4 is expected where the
  // high byte alone would give 3. In the palette case `trns` has two entries for three colours, so
  // blue is opaque. The pixel 10 with alpha 0 keeps its 10, as colours are not multiplied by
  // alpha.
  struct Case {
    const char* what;
    PngSpec spec;
    Bytes rgba;
  } cases[] = {
      {"16-bit grey",
       {4, 1, PNG_COLOR_TYPE_GRAY, 16, u16le({0, 1000, 32896, 65535})},
       {0, 0, 0, 255, 4, 4, 4, 255, 128, 128, 128, 255, 255, 255, 255, 255}},
      {"grey with alpha", {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {10, 0, 200, 128}}, {10, 10, 10, 0, 200, 200, 200, 128}},
      {"palette with tRNS",
       {3, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2}, palette, {0, 100}},
       {255, 0, 0, 0, 0, 255, 0, 100, 0, 0, 255, 255}},
      {"interlaced 16-bit RGB",
       {3,
        2,
        PNG_COLOR_TYPE_RGB,
        16,
        u16le({65535, 0, 0, 0, 65535, 0, 0, 0, 65535, 257, 514, 771, 0, 0, 0, 65535, 65535, 65535}),
        {},
        {},
        true},
       {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 1, 2, 3, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_png(file("image.png"), c.spec);
    expect_image(open(file("image.png")), c.spec.width, c.spec.height, c.rgba);
  }
}

// Every 16-bit value comes out as the nearest 8-bit one, in colour and alpha.
TEST_F(ImageDecodeTest, SixteenBitSamplesAreRoundedToTheNearestEightBitValue) {
  Bytes samples;
  for (unsigned v = 0; v < 65536; ++v) {
    // Pixel number v carries v in red, blue and alpha and the opposite value in green. The 256 ×
    // 256 pixels thus cover all 65536 values, and the position alone tells which value to expect.
    const Bytes sample = u16le({v, 65535 - v, v, v});
    samples.insert(samples.end(), sample.begin(), sample.end());
  }
  write_png(file("deep.png"), {256, 256, PNG_COLOR_TYPE_RGB_ALPHA, 16, samples});
  auto got = open(file("deep.png"));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->pixels.size(), 65536u * 4);
  // Adding half the divisor rounds to nearest: 128 gives 65407 / 65535 = 0, while 129 gives 65662
  // / 65535 = 1. The largest product, 65535 × 255 plus the half, still fits in 32 bits.
  const auto nearest = [](unsigned v) { return static_cast<std::uint8_t>((v * 255 + 32767) / 65535); };
  int wrong = 0;
  for (unsigned v = 0; v < 65536; ++v) {
    const std::uint8_t* px = got->pixels.data() + std::size_t{v} * 4;
    // Misses are counted rather than asserted one by one, so a wrong rounding gives one failure
    // with its extent instead of thousands of messages.
    wrong += px[0] != nearest(v) || px[1] != nearest(65535 - v) || px[3] != nearest(v);
  }
  EXPECT_EQ(wrong, 0) << "of 65536 values";
}

TEST_F(ImageDecodeTest, GifGivesItsFirstFrameOnTheScreenCanvas) {
  // Index 3 has a visible colour of its own, yet the first frame names it as transparent. The
  // frame's lower row 3, 0, 1 must therefore come out as nothing, red, green. Column 0 lies
  // outside the frame and stays transparent too.
  const std::vector<GifColorType> colours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
  // The first frame covers the right three columns with one transparent pixel;
  // the second would paint everything green.
  write_gif(file("anim.gif"), 4, 2, colours, {{1, 0, 3, 2, {0, 1, 2, 3, 0, 1}, 3}, {0, 0, 4, 2, Bytes(8, 1)}});
  expect_image(open(file("anim.gif")), 4, 2, {0, 0, 0, 0, 255, 0, 0, 255, 0,   255, 0, 255, 0, 0,   255, 255,  //
                                              0, 0, 0, 0, 0,   0, 0, 0,   255, 0,   0, 255, 0, 255, 0,   255});
}

TEST_F(ImageDecodeTest, JpegGreyAndAdobeCmykBecomeRgb) {
  struct Case {
    const char* what;
    J_COLOR_SPACE space;
    int components;
    Bytes pixel, rgba;
  } cases[] = {
      {"grey", JCS_GRAYSCALE, 1, {128}, {128, 128, 128, 255}},
      {"RGB", JCS_RGB, 3, {200, 100, 50}, {200, 100, 50, 255}},
      // libjpeg marks CMYK files as Adobe's, whose inks are stored inverted:
      // these are cyan 0, magenta 1, yellow 0.5, black 0.2.
      {"Adobe CMYK", JCS_CMYK, 4, {255, 0, 128, 204}, {204, 0, 102, 255}},
  };
  // The stored CMYK values multiply directly: red is 255 × 204 / 255 = 204, green is 0, and blue
  // is 128 × 204 / 255 = 102.4, so 102. The tolerance of 3 leaves room for the lossy encoding.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(file("photo.JPG"), jpeg_bytes(16, 8, c.space, c.components, c.pixel));
    Bytes rgba;
    for (int i = 0; i < 16 * 8; ++i) rgba.insert(rgba.end(), c.rgba.begin(), c.rgba.end());
    expect_image(open(file("photo.JPG")), 16, 8, rgba, 3);
  }
}

TEST_F(ImageDecodeTest, WebpKeepsItsAlpha) {
  // Alpha goes down to 1 but not to 0: the encoder may alter the colour of fully transparent
  // pixels, and the comparison is exact.
  const Bytes rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 1, 10, 20, 30, 200};
  write_bytes(file("clip.webp"), webp_lossless(rgba, 2, 2));
  expect_image(open(file("clip.webp")), 2, 2, rgba);
}

TEST_F(ImageDecodeTest, AnimatedWebpGivesItsFirstFrameOnATransparentCanvas) {
  // The first frame covers the right half with one translucent pixel; the
  // second would paint everything red.
  const Bytes first = {1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 255, 10, 11, 12, 255};
  Bytes red;
  for (int i = 0; i < 4 * 2; ++i) red.insert(red.end(), {255, 0, 0, 255});
  // webp_animation writes a green background colour into the file. The left half is expected as
  // zeros all the same, so the canvas must start transparent and not in that colour.
  write_bytes(file("anim.webp"), webp_animation(4, 2, {{2, 0, 2, 2, first}, {0, 0, 4, 2, red}}));
  expect_image(open(file("anim.webp")), 4, 2, {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 255, 4,  5,  6,  128,  //
                                               0, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9, 255, 10, 11, 12, 255});
  // Cut inside its first frame, it has no picture to give.
  const Bytes whole = read_bytes(file("anim.webp"));
  // The headers take 12 bytes for RIFF, 18 for VP8X, 14 for ANIM and 8 + 16 for the first frame,
  // 68 together. A cut at 70 leaves two bytes of the first picture's chunk.
  write_bytes(file("cut.webp"), Bytes(whole.begin(), whole.begin() + 70));
  auto cut = open(file("cut.webp"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "WebP decoder: the file ends before the image does");
}

TEST_F(ImageDecodeTest, BmpRowsComeOutTopFirstAndOpaque) {
  // A row of three pixels takes 9 bytes and is padded to 12 in the file, so the decoder has to
  // skip the padding as well as turn the row order and the channel order around.
  write_bmp(file("old.bmp"), {255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, 2);
  expect_image(open(file("old.bmp")), 3, 2,
               {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255});
}

TEST(ImageFileFormat, TheExtensionAloneNamesTheFormat) {
  // `error` counts only where `format` is empty. The paths need not exist, as only the text is
  // examined: a dot that begins the file name or stands in a directory name gives no extension,
  // and only the last dot of a name counts.
  struct Case {
    const char* path;
    std::optional<ImageFileFormat> format;
    const char* error;
  } cases[] = {
      {"/x/photo.JPG", ImageFileFormat::jpeg, ""},
      {"a.jpeg", ImageFileFormat::jpeg, ""},
      {"a.Png", ImageFileFormat::png, ""},
      {"archive.tar.gif", ImageFileFormat::gif, ""},
      {"B.BMP", ImageFileFormat::bmp, ""},
      {"x.WebP", ImageFileFormat::webp, ""},
      {"/x/.png", {}, "The file name has no extension that tells its image format"},
      {"/pics.png/shot", {}, "The file name has no extension that tells its image format"},
      {"shot.", {}, "The file name has no extension that tells its image format"},
      {"scan.tiff", {}, "The image format \"tiff\" is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = image_file_format(c.path);
    if (c.format) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.format);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST_F(ImageDecodeTest, ContentThatIsNotTheNamedFormatFailsWithThatDecodersText) {
  write_png(file("shot.jpg"), {2, 1, PNG_COLOR_TYPE_GRAY, 8, {1, 2}});
  auto got = open(file("shot.jpg"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "JPEG decoder: Not a JPEG file: starts with 0x89 0x50");

  // The copy still holds PNG data, so both decoders are given the same bytes that do not belong to
  // them.
  fs::copy_file(file("shot.jpg"), file("shot.gif"));
  got = open(file("shot.gif"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "GIF decoder: Data is not in GIF format");

  // A screen and a first frame of no width leave nothing to show.
  write_gif(file("empty.gif"), 0, 4, {{0, 0, 0}, {1, 1, 1}}, {{0, 0, 0, 4, {}}}, false);
  // The picture was written without data, so no row of zero length is handed to the encoder.
  got = open(file("empty.gif"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "GIF decoder: the image has no pixels");

  got = open(file("missing.png"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "No such file or directory (os error 2)");
}

TEST_F(ImageDecodeTest, TruncatedFilesFailCleanly) {
  Bytes pixels(64 * 64 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Bytes rgb;
  // Drops every fourth byte, the alpha, since write_bmp takes three bytes per pixel.
  for (std::size_t i = 0; i < pixels.size(); ++i)
    if (i % 4 != 3) rgb.push_back(pixels[i]);
  write_png(file("full.png"), {64, 64, PNG_COLOR_TYPE_RGB_ALPHA, 8, pixels});
  write_bytes(file("full.jpg"), jpeg_bytes(64, 64, JCS_RGB, 3, {1, 2, 3}));
  write_gif(file("full.gif"), 64, 64, {{0, 0, 0}, {255, 255, 255}},
            {{0, 0, 64, 64, Bytes(pixels.begin(), pixels.begin() + 4096)}});
  write_bytes(file("full.webp"), webp_lossless(pixels, 64, 64));
  write_bmp(file("full.bmp"), rgb, 64, 64);
  for (const char* ext : {"png", "jpg", "gif", "webp", "bmp"}) {
    SCOPED_TRACE(ext);
    Bytes whole = read_bytes(file(std::string("full.") + ext));
    const fs::path cut = file(std::string("cut.") + ext);
    write_bytes(cut, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 2 / 3)));
    // The whole file must open first; otherwise the failure of the cut one could come from a bad
    // file and would prove nothing. The BMP, for instance, has 54 + 64 × 64 × 3 = 12342 bytes and
    // is cut to 8228, well inside its pixels.
    ASSERT_TRUE(open(file(std::string("full.") + ext)));
    auto got = open(cut);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().ends_with(" decoder: the file ends before the image does")) << got.error();
  }
}

// The decode runs in a child process, whose peak memory the parent reads.
struct ChildDecode {
  // The decoder's message, or "decoded" when it succeeded. A child that dies before it writes
  // leaves this empty, which matches none of the expected texts.
  std::string error;
  // Linux reports the peak resident size in KiB. It includes the pages the child starts with from
  // its parent, so tests subtract a baseline taken from a child that opens a tiny image.
  long peak_kib;
};

// A process's peak never goes down again, so measuring in the test process would mix in everything
// done before. Each decode gets its own child, and only text comes back through the pipe; the
// bitmap itself is lost with the child.
ChildDecode decode_in_child(const std::function<Result<RgbaBitmap>()>& decode) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {"pipe failed", 0};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    auto got = decode();
    const std::string text = got ? std::string("decoded") : got.error();
    ssize_t ignored = write(pipe_fds[1], text.data(), text.size());
    (void)ignored;
    // Ends the child here. Returning would let it run the rest of the test, and a normal exit
    // would flush output buffered by the parent a second time.
    _exit(0);
  }
  // The parent must close its own writing end, or the read loop below would never see the end of
  // the pipe. The loop runs before the wait so that a child with much to write cannot block on a
  // full pipe.
  close(pipe_fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  // Gives the usage of this one child, where a query for all children would return the largest
  // peak so far. It also reaps the child.
  wait4(pid, &status, 0, &usage);
  return {text, usage.ru_maxrss};
}

TEST_F(ImageDecodeTest, AHugeSizeInTheHeaderIsRefusedBeforeThePixelsAreAllocated) {
  const std::string limit = "The image is too large: 20000 × 20000 pixels exceed the decoding limit of 512 MiB";
  // 20000 × 20000 pixels at four bytes are 1.6 billion bytes, about 1526 MiB. The files are small:
  // each states the size and carries little or no pixel data.
  write_png(file("huge.png"), {20000, 20000, PNG_COLOR_TYPE_RGB, 8, {}, {}, {}, false, true});
  write_bytes(file("huge.jpg"), jpeg_bytes(20000, 20000, JCS_RGB, 3, {1, 2, 3}, 1));
  write_gif(file("huge.gif"), 20000, 20000, {{0, 0, 0}, {1, 1, 1}}, {{0, 0, 20000, 20000, {}}}, false);
  Bytes bmp_header = {'B', 'M'};
  // 54 is the 14-byte file header plus the 40-byte image header, and so also the offset of the
  // pixels. The full size of 1,200,000,054 still fits in 32 unsigned bits. A row of 60000 bytes
  // needs no padding, and one such row is all that is appended.
  put_le(bmp_header, 54 + 20000u * 20000u * 3, 4), put_le(bmp_header, 0, 4), put_le(bmp_header, 54, 4);
  put_le(bmp_header, 40, 4), put_le(bmp_header, 20000, 4), put_le(bmp_header, 20000, 4);
  put_le(bmp_header, 1, 2), put_le(bmp_header, 24, 2), put_le(bmp_header, 0, 4), put_le(bmp_header, 0, 4);
  put_le(bmp_header, 2835, 4), put_le(bmp_header, 2835, 4), put_le(bmp_header, 0, 4), put_le(bmp_header, 0, 4);
  bmp_header.resize(bmp_header.size() + 60000);
  write_bytes(file("huge.bmp"), bmp_header);
  // A lossless WebP can claim at most 16384 × 16384.
  Bytes webp = {'R', 'I', 'F', 'F', 26, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 5, 0, 0, 0, 0x2F};
  // Width less one sits in the low 14 bits and height less one in the next 14, so 16383 in both is
  // the format's largest picture. At four bytes a pixel it needs 1 GiB.
  put_le(webp, 16383u | 16383u << 14, 4);
  webp.resize(webp.size() + 1);
  write_bytes(file("huge.webp"), webp);

  write_png(file("small.png"), {1, 1, PNG_COLOR_TYPE_GRAY, 8, {7}});
  const long baseline = decode_in_child([&] { return open(file("small.png")); }).peak_kib;
  // Zero would mean that the measurement itself failed, and the comparisons below would rest on
  // nothing.
  ASSERT_GT(baseline, 0);
  for (const char* ext : {"png", "jpg", "gif", "bmp", "webp"}) {
    SCOPED_TRACE(ext);
    const fs::path path = file(std::string("huge.") + ext);
    ChildDecode child = decode_in_child([&] { return open(path); });
    if (std::string(ext) == "webp")
      EXPECT_EQ(child.error, "The image is too large: 16384 × 16384 pixels exceed the decoding limit of 512 MiB");
    else
      EXPECT_EQ(child.error, limit);
    EXPECT_LT(child.peak_kib - baseline, 64 * 1024) << "peak " << child.peak_kib << " KiB";
  }
}

// Small files claiming a picture just within the limit: a progressive JPEG,
// which keeps every coefficient of the picture until its last scan (more than
// its pixels), and an animated WebP that ends inside its first frame.
TEST_F(ImageDecodeTest, SmallFilesClaimingAHugePictureTakeNoMemoryForIt) {
  constexpr std::uint32_t side = 11585;  // 11585² × 4 bytes is just within 512 MiB
  // The size check has to accept this picture, so that the refusal expected below comes from the
  // memory for coefficients. One pixel more on each side would already exceed the limit: 11586² ×
  // 4 is 536,941,584 bytes against 536,870,912.
  ASSERT_TRUE(check_decoded_size(side, side));
  Bytes hostile = jpeg_bytes(16, 16, JCS_RGB, 3, {9, 99, 199}, 0, true);
  // The marker that opens the frame header of a progressive JPEG.
  const Bytes progressive_frame = {0xFF, 0xC2};
  const auto sof = std::search(hostile.begin(), hostile.end(), progressive_frame.begin(), progressive_frame.end());
  ASSERT_NE(sof, hostile.end());
  // Counted from the marker, two bytes of marker, two of length and one of precision come first,
  // then height at 5 and width at 7, high byte first. 11585 is 0x2D41, stored as 2D 41. With three
  // full-size components of 16-bit coefficients it would need about 768 MiB.
  for (std::size_t at : {5u, 7u}) sof[at] = side >> 8, sof[at + 1] = side & 0xFF;
  ASSERT_LT(hostile.size(), 1200u);
  write_bytes(file("hostile.jpg"), hostile);
  write_bytes(file("fine.jpg"), jpeg_bytes(1500, 1000, JCS_RGB, 3, {9, 99, 199}, 0, true));

  write_png(file("small.png"), {1, 1, PNG_COLOR_TYPE_GRAY, 8, {7}});
  const long baseline = decode_in_child([&] { return open(file("small.png")); }).peak_kib;
  // An animation claiming a canvas as large, cut inside its first frame.
  const Bytes animation = webp_animation(side, side, {{0, 0, 2, 2, Bytes(16, 200)}});
  // Four bytes less ends the file inside the only frame's picture data, while the header still
  // claims the large canvas.
  write_bytes(file("hostile.webp"), Bytes(animation.begin(), animation.end() - 4));
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"hostile.jpg", "JPEG decoder: the image needs more memory to decode than the limit of 512 MiB"},
      {"hostile.webp", "WebP decoder: the file ends before the image does"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildDecode child = decode_in_child([&] { return open(file(c.name)); });
    EXPECT_EQ(child.error, c.error);
    EXPECT_LT(child.peak_kib - baseline, 64 * 1024) << "peak " << child.peak_kib << " KiB";
  }

  // One of ordinary size still opens, within its pixels and coefficients.
  ChildDecode child = decode_in_child([&] { return open(file("fine.jpg")); });
  EXPECT_EQ(child.error, "decoded");
  // Four bytes a pixel for the image and six for the coefficients, three components of two bytes
  // each: 15,000,000 bytes or about 14648 KiB, with 16 MiB of slack.
  EXPECT_LT(child.peak_kib - baseline, 1500 * 1000 * (4 + 6) / 1024 + 16 * 1024) << "peak " << child.peak_kib << " KiB";
}

// A BMP file: the file header, a Windows header of `header_size` bytes (40,
// 56 or 124; 12 for the OS/2 one), the masks after a 40-byte header when
// given, the palette (B, G, R and a spare byte per entry) and the pixel rows.
struct BmpSpec {
  std::uint32_t header_size;
  // A negative height means the rows are stored top first. The 12-byte header has 16-bit sizes and
  // is used here with positive heights only.
  std::int32_t width, height;
  std::uint16_t bits;
  std::uint32_t compression;
  // Written unchanged, so each case supplies the bottom-first order, the padding to four bytes or
  // the run-length codes itself.
  Bytes pixels;
  // With the 12-byte header an entry is three bytes, without the spare one.
  Bytes palette = {};
  std::vector<std::uint32_t> masks = {};
};
Bytes bmp_file(const BmpSpec& b) {
  Bytes info;
  put_le(info, b.header_size, 4);
  if (b.header_size == 12) {
    put_le(info, static_cast<std::uint32_t>(b.width), 2), put_le(info, static_cast<std::uint32_t>(b.height), 2);
    put_le(info, 1, 2), put_le(info, b.bits, 2);
  } else {
    put_le(info, static_cast<std::uint32_t>(b.width), 4), put_le(info, static_cast<std::uint32_t>(b.height), 4);
    put_le(info, 1, 2), put_le(info, b.bits, 2), put_le(info, b.compression, 4);
    put_le(info, static_cast<std::uint32_t>(b.pixels.size()), 4), put_le(info, 2835, 4), put_le(info, 2835, 4);
    put_le(info, 0, 4), put_le(info, 0, 4);
    // The longer headers hold the four masks inside themselves, right after the first 40 bytes;
    // those not given are zero. The resize fills the rest with zeros. A 40-byte header is complete
    // already, and its masks follow as separate data.
    if (b.header_size > 40)
      for (std::size_t i = 0; i < 4; ++i) put_le(info, i < b.masks.size() ? b.masks[i] : 0, 4);
    info.resize(b.header_size);
    if (b.header_size == 40)
      for (std::uint32_t m : b.masks) put_le(info, m, 4);
  }
  Bytes file = {'B', 'M'};
  // Masks behind a 40-byte header are part of `info`, so they move the pixels along: the 5-6-5
  // case starts at 14 + 40 + 12 = 66, a case with four palette colours at 14 + 40 + 16 = 70.
  const std::uint32_t data_at = 14 + static_cast<std::uint32_t>(info.size() + b.palette.size());
  put_le(file, data_at + static_cast<std::uint32_t>(b.pixels.size()), 4), put_le(file, 0, 4), put_le(file, data_at, 4);
  file.insert(file.end(), info.begin(), info.end());
  file.insert(file.end(), b.palette.begin(), b.palette.end());
  file.insert(file.end(), b.pixels.begin(), b.pixels.end());
  return file;
}

TEST_F(ImageDecodeTest, BmpDepthsMasksAndRunLengthsComeOutAsRgba) {
  // Palettes: red, green, blue, white (B, G, R, spare).
  const Bytes palette = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
  const Bytes red = {255, 0, 0, 255}, green = {0, 255, 0, 255}, blue = {0, 0, 255, 255}, white = {255, 255, 255, 255},
              none = {0, 0, 0, 0};
  const auto px = [](std::initializer_list<Bytes> pixels) {
    Bytes out;
    for (const Bytes& p : pixels) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The 8-bit runs start at the bottom row: one green, a move of one to the right, another green,
  // end of line. The row above takes three literal pixels, blue, green and white, with a padding
  // byte, then the end of the image. Whatever no code touched is expected as transparent.
  struct Case {
    const char* what;
    BmpSpec spec;
    // In the 1-bit case the first stored row, 0xA0, has the bits 1 0 1: green, red, green. It is
    // the bottom row, so it comes second here, after the 0 1 0 of 0x40.
    Bytes rgba;  // top row first
  } cases[] = {
      {"1-bit, rows bottom first and padded",
       {40, 3, 2, 1, 0, {0xA0, 0, 0, 0, 0x40, 0, 0, 0}, palette},
       px({red, green, red, green, red, green})},
      {"4-bit", {40, 3, 1, 4, 0, {0x01, 0x30, 0, 0}, palette}, px({red, green, white})},
      {"OS/2 header with three-byte colours",
       {12, 2, 1, 8, 0, {1, 2, 0, 0}, {0, 0, 255, 0, 255, 0, 255, 0, 0}},
       px({green, blue})},
      {"8-bit runs, a move and ends of line: what they skip stays transparent",
       {40, 4, 2, 8, 1, {1, 1, 0, 2, 1, 0, 1, 1, 0, 0, 0, 3, 2, 1, 3, 0, 0, 1}, palette},
       px({blue, green, white, none, green, none, green, none})},
      {"4-bit runs", {40, 4, 1, 4, 2, {3, 0x12, 1, 0x00, 0, 1}, palette}, px({green, blue, green, red})},
      {"16-bit, five bits a channel", {40, 2, 1, 16, 0, {0x00, 0x7C, 0x1F, 0x00}}, px({red, blue})},
      {"16-bit with 5-6-5 masks",
       {40, 2, 1, 16, 3, {0xE0, 0x07, 0x10, 0x00}, {}, {0xF800, 0x07E0, 0x001F}},
       px({green, {0, 0, 132, 255}})},
      {"32-bit without masks: the fourth byte is no alpha",
       {40, 1, 1, 32, 0, {30, 20, 10, 0}},
       px({{10, 20, 30, 255}})},
      {"32-bit with an alpha mask",
       {124, 1, 1, 32, 3, {30, 20, 10, 128}, {}, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
       px({{10, 20, 30, 128}})},
      {"24-bit stored top first", {40, 1, -2, 24, 0, {0, 0, 255, 0, 0, 255, 0, 0}}, px({red, green})},
  };
  // Channels narrower than eight bits are scaled to the full range: the blue value 16 of 31 in the
  // 5-6-5 case gives 16 × 255 / 31 = 131.6, so 132, where a plain shift would give 128.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(file("case.bmp"), bmp_file(c.spec));
    expect_image(open(file("case.bmp")), static_cast<std::uint32_t>(c.spec.width),
                 static_cast<std::uint32_t>(c.spec.height < 0 ? -c.spec.height : c.spec.height), c.rgba);
  }

  struct Refused {
    const char* what;
    BmpSpec spec;
    const char* error;
  } refused[] = {
      {"runs stored top first", {40, 1, -1, 8, 1, {0, 1}, palette}, "a run-length image cannot be stored top first"},
      {"2 bits a pixel", {40, 1, 1, 2, 0, {0, 0, 0, 0}, palette}, "the bit depth 2 is not supported"},
      {"a mask with a gap",
       {40, 1, 1, 32, 3, {0, 0, 0, 0}, {}, {0xF0F000, 0xFF00, 0xFF}},
       "a bit mask is not contiguous"},
      {"JPEG inside", {40, 1, 1, 24, 4, {0, 0, 0, 0}}, "the compression is not supported"},
      {"an OS/2 image of no width", {12, 0, 1, 24, 0, {}}, "the image has no size"},
  };
  // Each case breaks one rule in an otherwise readable header. The mask 0xF0F000, for example,
  // sets bits 12 to 15 and 20 to 23 and leaves a gap between them.
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    write_bytes(file("bad.bmp"), bmp_file(r.spec));
    auto got = open(file("bad.bmp"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), std::string("BMP decoder: ") + r.error);
  }
}

// The pixels go straight into the image: a BMP takes no memory beyond it.
TEST_F(ImageDecodeTest, ABmpTakesNoMemoryBeyondItsImage) {
  constexpr std::int32_t width = 4096, height = 2048;
  Bytes rows(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 13 / 7);
  // The rows are moved into the temporary spec and released with it at the end of this statement,
  // before the children are forked. A row is 12288 bytes, a multiple of four, so no padding is
  // needed.
  write_bytes(file("big.bmp"), bmp_file({40, width, height, 24, 0, std::move(rows)}));
  write_png(file("small.png"), {1, 1, PNG_COLOR_TYPE_GRAY, 8, {7}});
  const long baseline = decode_in_child([&] { return open(file("small.png")); }).peak_kib;
  ChildDecode child = decode_in_child([&] { return open(file("big.bmp")); });
  EXPECT_EQ(child.error, "decoded");
  const long image_kib = long{width} * height * 4 / 1024;
  // The file holds 24 MiB of pixels and the image takes 32 MiB. With 4 MiB of slack, a decoder
  // that kept the whole file or a second picture in memory would be caught.
  EXPECT_LT(child.peak_kib - baseline, image_kib + 4 * 1024)
      << "peak " << child.peak_kib << " KiB for an image of " << image_kib << " KiB";
}

// A lossless WebP keeps a picture of its own while it decodes, and its whole
// input: beside those it takes only the image, and one that would take more
// than the limit beside the image is refused.
TEST_F(ImageDecodeTest, ALosslessWebpTakesItsInputAndOnePictureBesideTheImage) {
  constexpr int side = 1536;
  // Noise hardly compresses, so the file is large enough for its share of the memory to show. The
  // generator wraps at 32 bits, and the bytes come from bit 16 upwards because its low bits repeat
  // after short periods.
  Bytes noise(std::size_t{side} * side * 4);
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < noise.size(); ++i)  // opaque: the encoder may change what is hidden
    seed = seed * 1103515245 + 12345, noise[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(seed >> 16);
  const Bytes lossless = webp_lossless(noise, side, side);
  write_bytes(file("noise.webp"), lossless);
  write_png(file("small.png"), {1, 1, PNG_COLOR_TYPE_GRAY, 8, {7}});
  const long baseline = decode_in_child([&] { return open(file("small.png")); }).peak_kib;
  ChildDecode child = decode_in_child([&] { return open(file("noise.webp")); });
  EXPECT_EQ(child.error, "decoded");
  const long image_kib = long{side} * side * 4 / 1024, input_kib = static_cast<long>(lossless.size() / 1024);
  // Allows the input, the decoder's own picture and the resulting image, 9216 KiB for each
  // picture, with 4 MiB of slack.
  EXPECT_LT(child.peak_kib - baseline, input_kib + 2 * image_kib + 4 * 1024)
      << "peak " << child.peak_kib << " KiB for an image of " << image_kib << " KiB from " << input_kib << " KiB";
  // Decoded again in the test process, since the child passes back only text. It comes after the
  // measurement, so this bitmap is not part of the child's starting memory.
  expect_image(open(file("noise.webp")), side, side, noise);

  // 16383 x 8192 pixels within the limit, claiming a file of 600 MB.
  Bytes claim = {'R', 'I', 'F', 'F'};
  put_le(claim, 600'000'000, 4);
  claim.insert(claim.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  // The chunk's length is the claimed size less 12: the "WEBP" tag, the chunk's tag and this
  // length field. The file really has 89 bytes, so it is the claim that must be refused. 600 MB of
  // input is about 572 MiB, over the limit by itself.
  put_le(claim, 599'999'988, 4);
  claim.push_back(0x2F);
  put_le(claim, 16382u | 8191u << 14, 4);
  claim.resize(claim.size() + 64);
  write_bytes(file("claim.webp"), claim);
  child = decode_in_child([&] { return open(file("claim.webp")); });
  EXPECT_EQ(child.error, "WebP decoder: the image needs more memory to decode than the limit of 512 MiB");
  EXPECT_LT(child.peak_kib - baseline, 64 * 1024) << "peak " << child.peak_kib << " KiB";
}

}  // namespace
}  // namespace kv::editor
