/*
 * Tests the PNG encoder as a whole and the parts it is built on. Whole images go through encode_to
 * into a scratch file, which libpng decodes or read_png_chunks takes apart. The row filters are
 * compared with plain_residuals and plain_cost, slow and simple versions that serve as the
 * reference for each vector code. The deflate tests check that separately compressed pieces form
 * one stream, and that checksums of two parts combine into that of the whole. Random data comes
 * from fixed seeds, so a failure repeats.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "image_files.h"
#include "output/buffered_file_writer.h"
#include "output/deflate_stripes.h"
#include "output/png_encoder.h"
#include "output/png_row_filters.h"

namespace kv::output {
namespace {

using testing::decode_png;
using testing::make_test_image;
using testing::read_file;
using testing::read_png_chunks;
using testing::ScratchFolder;

Status encode_to(const RgbaBitmap& image, const std::string& path, unsigned threads) {
  // O_TRUNC matters because the round-trip test reuses one path: without it, a small image written
  // after a large one would keep the old file's tail.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open failed");
  BufferedFileWriter out(fd);
  Status status = encode_png(image, out, threads);
  // Flushed only after a successful encode, so the status keeps the first error, and before the
  // close, while the descriptor can still take the buffered bytes.
  if (status) status = out.flush();
  ::close(fd);
  return status;
}

RgbaBitmap noise_image(std::uint32_t width, std::uint32_t height) {
  RgbaBitmap image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::mt19937 random(7);
  // Alpha is random too, so no channel gives the compressor anything to work with.
  for (auto& b : image.pixels) b = static_cast<std::uint8_t>(random());
  return image;
}

TEST(PngEncoder, RoundTripsPixelExactThroughLibpng) {
  struct Case {
    RgbaBitmap image;
    unsigned threads;
  } cases[] = {
      {make_test_image(1, 1), 1},
      {make_test_image(3, 2, true), 1},
      {make_test_image(5, 7, true), 4},
      {make_test_image(17, 3), 2},
      {make_test_image(1000, 700, true), 8},  // many stripes, joined
      {make_test_image(1000, 700), 1},
      {make_test_image(2, 3000), 3},
      {noise_image(700, 300), 4},  // incompressible: stored blocks inside the stripes
  };
  ScratchFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.image.width) + "x" + std::to_string(c.image.height) + " on " +
                 std::to_string(c.threads) + " threads");
    std::string path = folder / "out.png";
    ASSERT_TRUE(encode_to(c.image, path, c.threads));
    auto decoded = decode_png(path);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.image.width);
    EXPECT_EQ(decoded->height, c.image.height);
    EXPECT_TRUE(decoded->pixels == c.image.pixels);
  }
}

TEST(PngEncoder, WritesOnlyHeaderDataAndEndChunks) {
  ScratchFolder folder;
  RgbaBitmap image = make_test_image(1200, 900, true);
  ASSERT_TRUE(encode_to(image, folder / "a.png", 8));
  auto chunks = read_png_chunks(read_file(folder / "a.png"));
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front().type, "IHDR");
  EXPECT_EQ(chunks.back().type, "IEND");
  EXPECT_TRUE(chunks.back().data.empty());
  std::vector<std::uint8_t> stream;
  // Skips the first and last chunk, checked above. The compressed stream may be cut at any byte
  // between IDAT chunks, so it is decompressed only after joining them.
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].type, "IDAT");
    stream.insert(stream.end(), chunks[i].data.begin(), chunks[i].data.end());
  }
  for (const auto& c : chunks) EXPECT_TRUE(c.crc_ok) << c.type;

  // Width 1200 is 0x04B0 and height 900 is 0x0384, high byte first. Then come 8 bits per channel,
  // colour type 6 (RGBA), and zeros for compression, filter method and no interlacing.
  const std::vector<std::uint8_t> ihdr = {0, 0, 0x04, 0xB0, 0, 0, 0x03, 0x84, 8, 6, 0, 0, 0};
  EXPECT_EQ(chunks.front().data, ihdr);

  // One zlib stream: every row is its filter type byte and the row's bytes.
  std::vector<std::uint8_t> rows(std::size_t{900} * (1200 * 4 + 1));
  auto* d = libdeflate_alloc_decompressor();
  std::size_t size = 0;
  // The buffer has exactly the expected size, 900 rows of 4801 bytes. A longer stream fails for
  // lack of space, and a shorter one shows in `size`. The zlib call also verifies the Adler-32 at
  // the end of the stream.
  EXPECT_EQ(libdeflate_zlib_decompress(d, stream.data(), stream.size(), rows.data(), rows.size(), &size),
            LIBDEFLATE_SUCCESS);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(size, rows.size());
  // Filter types run from 0 to 4. Any other value at a row start means a wrong type or a shifted
  // row.
  for (std::size_t y = 0; y < 900; ++y) EXPECT_LE(rows[y * (1200 * 4 + 1)], 4) << y;
}

TEST(PngEncoder, RefusesImagesWithoutPixels) {
  ScratchFolder folder;
  auto status = encode_to(RgbaBitmap{0, 10, {}}, folder / "a.png", 1);
  // Must stop the test on success, since error() is read next.
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "Invalid image size (0 x 10) to encode as PNG: width and height must be >= 1 and <= 2147483647");
}

// The residuals of filter `f` by its plain definition.
std::vector<std::uint8_t> plain_residuals(int f, const std::vector<std::uint8_t>& row,
                                          const std::vector<std::uint8_t>& above) {
  std::vector<std::uint8_t> out(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    // For the byte at i, `a` is the same channel one pixel (4 bytes) to the left, `b` the byte
    // above, `c` the one above `a`. To the left of the row both count as 0. They are ints because
    // a + b reaches 510 and p can be negative.
    int a = i >= 4 ? row[i - 4] : 0, b = above[i], c = i >= 4 ? above[i - 4] : 0, p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    // Indexed by filter type: none, sub, up, average, paeth. Paeth takes the neighbour closest to
    // p, and ties go to a, then b. With a = 10, b = 20, c = 15, p is 15 and c is chosen.
    int prediction[5] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
    // The cast wraps modulo 256: byte 3 with prediction 5 gives 254.
    out[i] = static_cast<std::uint8_t>(row[i] - prediction[f]);
  }
  return out;
}

std::uint64_t plain_cost(const std::vector<std::uint8_t>& residuals) {
  std::uint64_t cost = 0;
  // Reads each residual as a signed step and adds its size: 254 stands for -2 and costs 2, while
  // 128 costs the maximum of 128.
  for (std::uint8_t r : residuals) cost += r < 128 ? r : 256 - r;
  return cost;
}

// The filter arithmetic against its plain definition, for every filter and row lengths
// around the 16-byte steps of the vector code.
TEST(PngRowFilters, MatchThePlainDefinitions) {
  std::mt19937 random(3);
  for (std::size_t size : {4u, 8u, 16u, 20u, 32u, 36u, 64u, 100u, 1028u}) {
    std::vector<std::uint8_t> row(size), above(size), out(size);
    for (auto& b : row) b = static_cast<std::uint8_t>(random());
    // About a third of the bytes are 255, which makes sums above one byte frequent. Average must
    // keep the ninth bit: 200 and 255 give 227, not the 99 that a wrapped sum would give.
    for (auto& b : above) b = static_cast<std::uint8_t>(random() % 3 ? random() : 255);
    std::array<std::uint64_t, 5> expected_costs{};
    for (int f = 0; f < 5; ++f) {
      std::vector<std::uint8_t> expected = plain_residuals(f, row, above);
      expected_costs[f] = plain_cost(expected);
      apply_png_filter(static_cast<PngFilter>(f), row.data(), above.data(), size, out.data());
      EXPECT_EQ(out, expected) << "filter " << f << ", " << size << " bytes";
    }
    EXPECT_EQ(png_filter_costs(row.data(), above.data(), size), expected_costs) << size << " bytes";
  }
}

// Runs `check` once with each filter code this machine has (AVX2 on any machine that has it),
// then goes back to the fastest.
template <typename Check>
void with_each_filter_code(Check check) {
  // Taken on entry and treated as the best code of this machine, so the selection must not have
  // been lowered before the call.
  const PngFilterCode fastest = png_filter_code();
  struct Restore {
    PngFilterCode code;
    // Restoring in a destructor also covers a `check` that throws. The selection outlives this
    // function, and later tests would otherwise run with the last code tried.
    ~Restore() { use_png_filter_code(code); }
  } restore{fastest};
#if defined(__x86_64__)
  EXPECT_EQ(fastest == PngFilterCode::avx2, __builtin_cpu_supports("avx2") != 0);
#endif
  for (PngFilterCode code : {PngFilterCode::scalar, PngFilterCode::sse2, PngFilterCode::avx2}) {
    if (!use_png_filter_code(code)) {
      // A code may be refused only if it ranks above the fastest one, so the order of the enum
      // values matters: scalar, sse2, avx2.
      EXPECT_GT(code, fastest);
      continue;
    }
    SCOPED_TRACE("filter code " + std::to_string(static_cast<int>(code)));
    check();
  }
}

// Every code gives the bytes of the plain definitions: the costs, each filter's residuals, and the
// filtered row with the cheapest filter, the lowest type among equal costs.
TEST(PngRowFilters, EveryCodeGivesThePlainBytes) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> row, above;
  };
  std::vector<Case> cases;
  std::mt19937 random(5);
  auto bytes = [&](std::size_t size, auto value) {
    // Fills a vector with value(i) cut to its low byte, so generators may return wider numbers.
    std::vector<std::uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(value(i));
    return v;
  };
  auto noise = [&](std::size_t) { return random(); };
  auto zero = [](std::size_t) { return 0; };
  auto flat = [](std::size_t i) { return "\x20\x80\xFF\x7F"[i % 4]; };
  // Each channel rises by 3 from one pixel to the next: pixel 2 holds 6, 7, 8, 9. Sub therefore
  // leaves a constant 3 after the first pixel.
  auto ramp = [](std::size_t i) { return i / 4 * 3 + i % 4; };
  // Most sizes sit just below, at or above multiples of 16 and 32, to reach the leftover bytes
  // after the vector steps. Sizes such as 1, 3 and 5 also end within a pixel.
  for (std::size_t size :
       {1u, 3u, 4u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 35u, 36u, 37u, 63u, 64u, 65u, 68u, 100u, 1027u, 3840u * 4}) {
    std::string s = std::to_string(size) + " bytes";
    cases.push_back({"noise, " + s, bytes(size, noise), bytes(size, noise)});
    // Values from 126 to 130 lie around 128, where the cost of a residual turns from rising to
    // falling: unfiltered, 127 and 129 both cost 127.
    cases.push_back({"noise of small steps, " + s, bytes(size, [&](std::size_t) { return 126 + random() % 5; }),
                     bytes(size, [&](std::size_t) { return 126 + random() % 5; })});
    // up and paeth tie at nothing, up must win
    cases.push_back({"flat colour, " + s, bytes(size, flat), bytes(size, flat)});
    // every filter costs nothing, none must win
    cases.push_back({"zeros, " + s, bytes(size, zero), bytes(size, zero)});
    // a first row: none ties with up, and sub with paeth and wins
    cases.push_back({"ramp under zeros, " + s, bytes(size, ramp), bytes(size, zero)});
    cases.push_back({"noise under zeros, " + s, bytes(size, noise), bytes(size, zero)});
    // the row above shifted one pixel to the right: sub, up, average and paeth tie, sub must win
    cases.push_back({"ramp under itself moved one pixel, " + s, bytes(size, ramp),
                     bytes(size, [&](std::size_t i) { return i >= 4 ? ramp(i - 4) : 0; })});
  }
  with_each_filter_code([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t size = c.row.size();
      std::array<std::uint64_t, 5> costs{};
      std::vector<std::uint8_t> residuals[5], out(size);
      for (int f = 0; f < 5; ++f) {
        residuals[f] = plain_residuals(f, c.row, c.above);
        costs[f] = plain_cost(residuals[f]);
        apply_png_filter(static_cast<PngFilter>(f), c.row.data(), c.above.data(), size, out.data());
        EXPECT_TRUE(out == residuals[f]) << "filter " << f;
      }
      EXPECT_EQ(png_filter_costs(c.row.data(), c.above.data(), size), costs);
      int best = 0;
      // The strict comparison keeps the lower type on a tie, which is the rule filter_png_row has
      // to follow.
      for (int f = 1; f < 5; ++f)
        if (costs[f] < costs[best]) best = f;
      // One byte longer than the row, for the filter type that filter_png_row puts before the
      // residuals.
      std::vector<std::uint8_t> expected = residuals[best], filtered(size + 1);
      expected.insert(expected.begin(), static_cast<std::uint8_t>(best));
      filter_png_row(c.row.data(), c.above.data(), size, filtered.data());
      EXPECT_EQ(filtered[0], best);
      EXPECT_TRUE(filtered == expected);
    }
  });
}

// Paeth for every triple of left, above and upper-left bytes, which the vector codes decide without
// the plain code's wider arithmetic.
TEST(PngRowFilters, PaethMatchesForEveryByteTriple) {
  // Per c, pairs of pixels: the row holds (a, x) and the row above (c, b), one triple per channel.
  std::vector<std::uint8_t> row(256 * 256 * 2), above(row.size()), out(row.size());
  std::mt19937 random(9);
  for (int c = 0; c < 256; ++c) {
    for (std::size_t t = 0; t < 256 * 256; ++t) {
      // Four values of t share one pair of pixels, 8 bytes: t = 5 gives at = 9, the second channel
      // of the second pair. The high byte of t is a and the low byte b, so the 65536 values cover
      // every pair for this c.
      std::size_t at = t / 4 * 8 + t % 4;
      row[at] = static_cast<std::uint8_t>(t >> 8);
      // The triple is used when this byte is filtered, with a to its left, b above and c above
      // left. The value itself does not affect the prediction, so a random one will do.
      row[at + 4] = static_cast<std::uint8_t>(random());
      above[at] = static_cast<std::uint8_t>(c);
      above[at + 4] = static_cast<std::uint8_t>(t);
    }
    std::vector<std::uint8_t> expected = plain_residuals(4, row, above);
    with_each_filter_code([&] {
      apply_png_filter(PngFilter::paeth, row.data(), above.data(), row.size(), out.data());
      EXPECT_TRUE(out == expected) << "c = " << c;
    });
    // Stops at the first c that fails; going on could repeat the message for up to 256 values and
    // several codes.
    if (HasFailure()) break;
  }
}

TEST(DeflateStripes, JoinIntoOneStream) {
  std::mt19937 random(11);
  std::vector<std::uint8_t> text, noise(200000), tiny = {1, 2, 3};
  for (int i = 0; i < 40000; ++i) text.push_back(static_cast<std::uint8_t>("abcabdabe"[random() % 9]));
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  // Text makes dynamic blocks, a few bytes a fixed block, noise stored blocks.
  std::vector<std::vector<std::uint8_t>> piece_sets[] = {
      {text, noise, tiny, text}, {tiny, tiny}, {noise, text}, {text}, {tiny, noise},
  };
  // One compressor serves all the sets, so a finished stream must leave nothing behind that
  // changes the next one.
  auto compressor = StripeCompressor::create();
  ASSERT_TRUE(compressor);
  for (const auto& pieces : piece_sets) {
    std::vector<std::uint8_t> joined, stream, out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Only the last piece is marked final, as a decoder stops at the final block and would miss
      // the pieces after it. `out` is reused and appended whole, so each call must leave just its
      // own bytes there.
      ASSERT_TRUE(compressor->compress(pieces[i], i + 1 == pieces.size(), out));
      stream.insert(stream.end(), out.begin(), out.end());
      joined.insert(joined.end(), pieces[i].begin(), pieces[i].end());
    }
    // The spare byte lets a stream that is one byte too long decode and then fail the comparison
    // below, instead of only running out of space.
    std::vector<std::uint8_t> back(joined.size() + 1);
    std::size_t size = 0;
    auto* d = libdeflate_alloc_decompressor();
    // Raw deflate without a zlib header or checksum, so the comparison with `joined` is what
    // proves the content.
    EXPECT_EQ(libdeflate_deflate_decompress(d, stream.data(), stream.size(), back.data(), back.size(), &size),
              LIBDEFLATE_SUCCESS);
    libdeflate_free_decompressor(d);
    back.resize(size);
    EXPECT_TRUE(back == joined) << pieces.size() << " pieces";
  }
}

TEST(DeflateStripes, CombinesChecksums) {
  std::vector<std::uint8_t> data(300000);
  std::mt19937 random(5);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  // Splits at 0 and 300000 leave one part empty, with checksum 1. 65521 is the Adler-32 modulus,
  // and several second parts are longer than it, so the length has to be reduced when combining.
  for (std::size_t split : {0u, 1u, 5552u, 65521u, 150000u, 300000u}) {
    std::uint32_t first = libdeflate_adler32(1, data.data(), split);
    // Starts from 1 like a checksum of its own, without knowing the first part; this is why
    // combining needs the second part's length.
    std::uint32_t second = libdeflate_adler32(1, data.data() + split, data.size() - split);
    EXPECT_EQ(adler32_combine(first, second, data.size() - split), libdeflate_adler32(1, data.data(), data.size()))
        << split;
  }
}

}  // namespace
}  // namespace kv::output
