/*
 * Checks the JPEG writer from three sides: the blend onto white, the exact segments of the file,
 * and the pixels libjpeg gets back. The structure tests go through write_and_read, which writes an
 * image and splits the file into segments, and then pick segments with nth. The pixel test uses
 * flatten_onto_white for its reference, so it relies on the flattening test, which pins that
 * function to fixed numbers.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "image_files.h"
#include "output/image_file_writer.h"
#include "output/jpeg_encoder.h"

namespace kv::output {
namespace {

using testing::decode_jpeg;
using testing::JpegSegment;
using testing::make_test_image;
using testing::read_file;
using testing::read_jpeg_segments;
using testing::ScratchFolder;

// The example tables of the JPEG standard (Annex K, Tables K.1 and K.2), in natural order.
constexpr int luminance_base[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int chrominance_base[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Maps the position of an entry in the file to its index in the tables above: zigzag[2] is 8, so
// the third luminance entry comes from luminance_base[8], which is 12.
constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                            41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                            30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

std::vector<JpegSegment> write_and_read(const RgbaBitmap& image, std::uint8_t quality, const std::string& path) {
  auto written = write_image_file(image, path, quality);
  // The message is evaluated only when the check fails, so error() is not called on a success. The
  // test goes on after a failure and reads whatever is at the path.
  EXPECT_TRUE(written) << written.error();
  return read_jpeg_segments(read_file(path));
}

// The n-th segment with this marker, counted from 0, or null if there are too few. `n--` runs only
// on a marker match, so other segments do not use up the count. The pointer goes into `segments`
// and is valid only as long as that vector is.
const JpegSegment* nth(const std::vector<JpegSegment>& segments, std::uint8_t marker, int n = 0) {
  for (const auto& s : segments)
    if (s.marker == marker && n-- == 0) return &s;
  return nullptr;
}

// The expected values are (c * a + 255 * (255 - a)) / 255, rounded down. Colour 1 at alpha 128
// gives 32513 / 255 = 127.5 and so 127, where rounding to nearest would give 128. The cases
// include both alpha extremes, which must give the plain colour and pure white.
TEST(JpegFlattening, BlendsOntoWhiteWithTruncation) {
  struct Case {
    std::uint8_t in[4], out[3];
  } cases[] = {
      {{10, 20, 30, 255}, {10, 20, 30}},   {{10, 20, 30, 0}, {255, 255, 255}},      {{0, 0, 0, 128}, {127, 127, 127}},
      {{1, 1, 1, 128}, {127, 127, 127}},   {{255, 255, 255, 128}, {255, 255, 255}}, {{200, 100, 0, 1}, {254, 254, 254}},
      {{0, 128, 255, 254}, {1, 128, 255}},
  };
  RgbaBitmap image{static_cast<std::uint32_t>(std::size(cases)), 1, {}};
  for (const Case& c : cases) image.pixels.insert(image.pixels.end(), c.in, c.in + 4);
  std::vector<std::uint8_t> rgb(std::size(cases) * 3);
  flatten_onto_white(image, rgb.data());
  for (std::size_t i = 0; i < std::size(cases); ++i)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(rgb[i * 3 + k], cases[i].out[k]) << "pixel " << i << " channel " << k;
}

TEST(JpegFile, HoldsExactlyTheBaselineJfifSegments) {
  ScratchFolder folder;
  // Width and height differ, and neither is a multiple of 8, so swapped or padded sizes would show
  // in the frame header.
  auto segments = write_and_read(make_test_image(33, 17), 90, folder / "a.jpg");
  std::vector<std::uint8_t> markers;
  for (const auto& s : segments) markers.push_back(s.marker);
  const std::vector<std::uint8_t> expected = {0xD8, 0xE0, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA, 0xD9};
  // Stops the test on a mismatch, because the nth results below are used without a null check. The
  // list ending in 0xD9 also shows that nothing follows the end marker.
  ASSERT_EQ(markers, expected);

  const std::vector<std::uint8_t> app0 = {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
  EXPECT_EQ(nth(segments, 0xE0)->payload, app0);
  // Height 17 comes before width 33, each in two bytes. The three components have sampling 0x11,
  // so chroma is not reduced; the first uses quantization table 0, the others table 1.
  const std::vector<std::uint8_t> sof0 = {8, 0, 17, 0, 33, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1};
  EXPECT_EQ(nth(segments, 0xC0)->payload, sof0);
  EXPECT_EQ(nth(segments, 0xDB, 0)->payload.at(0), 0x00);  // 8-bit entries, table 0
  EXPECT_EQ(nth(segments, 0xDB, 1)->payload.at(0), 0x01);  // 8-bit entries, table 1
  const std::vector<std::uint8_t> sos = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
  EXPECT_EQ(nth(segments, 0xDA)->payload, sos);

  // The typical Huffman tables of Annex K: class and id, code counts per length, first symbols.
  struct Table {
    std::uint8_t class_and_id;
    std::vector<std::uint8_t> counts, first_symbols;
  } tables[] = {
      {0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D}, {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12}},
      {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}, {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21}},
  };
  for (int i = 0; i < 4; ++i) {
    const auto& payload = nth(segments, 0xC4, i)->payload;
    // The payload is one class and id byte, 16 counts, then the symbols, hence the offset 17. The
    // size check keeps the ranges below inside the payload.
    ASSERT_GE(payload.size(), 17 + tables[i].first_symbols.size());
    EXPECT_EQ(payload[0], tables[i].class_and_id) << i;
    EXPECT_EQ(std::vector<std::uint8_t>(payload.begin() + 1, payload.begin() + 17), tables[i].counts) << i;
    EXPECT_EQ(std::vector<std::uint8_t>(payload.begin() + 17,
                                        payload.begin() + 17 + static_cast<long>(tables[i].first_symbols.size())),
              tables[i].first_symbols)
        << i;
  }
}

TEST(JpegFile, ScalesTheStandardTablesForTheQuality) {
  ScratchFolder folder;
  const auto scaled = [](int base, int q) {
    // At quality 10 the scale is 500, so 16 becomes 8050 / 100 = 80 and 99 is capped from 495 to
    // 255. At 90 it is 20, and 16 becomes 370 / 100 = 3. At 100 it is 0, and the lower bound lifts
    // every entry to 1, as a zero divisor is not allowed.
    int s = q < 50 ? 5000 / q : 200 - 2 * q;
    return std::clamp((base * s + 50) / 100, 1, 255);
  };
  struct Case {
    // `effective` is the quality the file must show: values below 10 count as 10, those above 100
    // as 100. 49 and 50 lie on either side of the formula's switch, with scales 102 and 100.
    int quality, effective;
  } cases[] = {{10, 10}, {90, 90}, {100, 100}, {0, 10}, {5, 10}, {150, 100}, {255, 100}, {49, 49}, {50, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE("quality " + std::to_string(c.quality));
    auto segments = write_and_read(make_test_image(16, 16), static_cast<std::uint8_t>(c.quality), folder / "q.jpg");
    const auto& luminance = nth(segments, 0xDB, 0)->payload;
    const auto& chrominance = nth(segments, 0xDB, 1)->payload;
    // One id byte and 64 one-byte entries, so entry k is at 1 + k.
    ASSERT_EQ(luminance.size(), 65u);
    ASSERT_EQ(chrominance.size(), 65u);
    for (int k = 0; k < 64; ++k) {
      EXPECT_EQ(luminance[1 + k], scaled(luminance_base[zigzag[k]], c.effective)) << "entry " << k;
      EXPECT_EQ(chrominance[1 + k], scaled(chrominance_base[zigzag[k]], c.effective)) << "entry " << k;
    }
    // Values worked out by hand: every entry 1 at 100, both first entries 3 at 90, 80 at 10.
    if (c.effective == 100) {
      EXPECT_EQ(luminance[64], 1);
    } else if (c.effective == 90) {
      EXPECT_EQ(luminance[1], 3);
      EXPECT_EQ(chrominance[1], 3);
    } else if (c.effective == 10) {
      EXPECT_EQ(luminance[1], 80);
    }
  }
}

TEST(JpegFile, DecodesCloseToTheFlattenedImage) {
  ScratchFolder folder;
  struct Case {
    RgbaBitmap image;
    int quality;
    // Upper bound for the mean absolute difference per channel value. JPEG is lossy, so exact
    // equality cannot be asked for, even at quality 100.
    double mean_error;
  } cases[] = {
      {make_test_image(64, 48), 90, 4.5},
      {make_test_image(250, 130, true), 90, 4.5},  // varied alpha: compared with the white blend
      {make_test_image(67, 35), 100, 1.0},
      {make_test_image(1, 1), 90, 4.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.image.width) + "x" + std::to_string(c.image.height));
    std::string path = folder / "r.jpg";
    ASSERT_TRUE(write_image_file(c.image, path, static_cast<std::uint8_t>(c.quality)));
    auto decoded = decode_jpeg(path);
    ASSERT_TRUE(decoded);
    // The size must match before the loop below, which indexes the decoded pixels by the expected
    // size.
    ASSERT_EQ(decoded->width, c.image.width);
    ASSERT_EQ(decoded->height, c.image.height);
    std::vector<std::uint8_t> expected(std::size_t{c.image.width} * c.image.height * 3);
    flatten_onto_white(c.image, expected.data());
    double total = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) total += std::abs(int{decoded->pixels[i]} - int{expected[i]});
    EXPECT_LT(total / static_cast<double>(expected.size()), c.mean_error);
  }
}

}  // namespace
}  // namespace kv::output
