#include "output/deflate_stripes.h"

#include <libdeflate.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/os_error.h"

namespace kv::output {
namespace {

// Reads a deflate stream LSB first. The data must be followed by at least eight
// readable bytes, so that a peek never needs a bounds check.
class BitCursor {
 public:
  BitCursor(const std::uint8_t* data, std::size_t size) : data_(data), limit_(size * 8) {}
  std::uint64_t peek() const {
    std::uint64_t word;
    std::memcpy(&word, data_ + (position_ >> 3), sizeof word);
    return word >> (position_ & 7);  // 57 bits at least
  }
  std::uint32_t take(unsigned bits) {
    auto value = static_cast<std::uint32_t>(peek() & ((1u << bits) - 1));
    position_ += bits;
    return value;
  }
  void skip(std::size_t bits) { position_ += bits; }
  void align() { position_ = (position_ + 7) & ~std::size_t{7}; }
  std::size_t position() const { return position_; }
  bool overrun() const { return position_ > limit_; }

 private:
  const std::uint8_t* data_;
  std::size_t limit_;
  std::size_t position_ = 0;
};

// A canonical Huffman code as a full lookup table: entry = symbol << 4 | code length,
// indexed by the next `bits` input bits; 0 marks a bit pattern that is no code.
class HuffmanTable {
 public:
  bool build(const std::uint8_t* lengths, unsigned count) {
    std::array<unsigned, 16> per_length{};
    for (unsigned s = 0; s < count; ++s) ++per_length[lengths[s]];
    per_length[0] = 0;
    bits_ = 1;
    int room = 1;
    for (unsigned len = 1; len < 16; ++len) {
      room = room * 2 - static_cast<int>(per_length[len]);
      if (room < 0) return false;  // over-subscribed
      if (per_length[len]) bits_ = len;
    }
    entries_.assign(std::size_t{1} << bits_, 0);
    std::array<unsigned, 16> next_code{};
    for (unsigned len = 1, code = 0; len < 16; ++len) {
      code = (code + per_length[len - 1]) << 1;
      next_code[len] = code;
    }
    for (unsigned s = 0; s < count; ++s) {
      unsigned len = lengths[s];
      if (!len) continue;
      unsigned code = next_code[len]++, reversed = 0;
      for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
      for (std::size_t i = reversed; i < entries_.size(); i += std::size_t{1} << len)
        entries_[i] = static_cast<std::uint16_t>(s << 4 | len);
    }
    return true;
  }
  // The next symbol, or -1 when the input holds no code here.
  int decode(BitCursor& in) const {
    std::uint16_t entry = entries_[in.peek() & ((std::uint64_t{1} << bits_) - 1)];
    if (!entry) return -1;
    in.skip(entry & 15u);
    return entry >> 4;
  }

 private:
  unsigned bits_ = 1;
  std::vector<std::uint16_t> entries_;
};

constexpr std::uint8_t length_extra_bits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

struct StreamEnd {
  std::size_t final_header_bit;  // where the final block's BFINAL bit stands
  std::size_t end_bit;           // the first bit after that block
};

bool read_dynamic_tables(BitCursor& in, HuffmanTable& literals, HuffmanTable& distances) {
  static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  unsigned literal_count = in.take(5) + 257, distance_count = in.take(5) + 1, code_count = in.take(4) + 4;
  std::uint8_t code_lengths[19] = {};
  for (unsigned i = 0; i < code_count; ++i) code_lengths[order[i]] = static_cast<std::uint8_t>(in.take(3));
  HuffmanTable length_code;
  if (!length_code.build(code_lengths, 19)) return false;

  std::uint8_t lengths[288 + 32] = {};
  unsigned total = literal_count + distance_count;
  for (unsigned i = 0; i < total;) {
    int symbol = length_code.decode(in);
    if (symbol < 0) return false;
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    unsigned repeat;
    std::uint8_t value = 0;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + in.take(2);
    } else if (symbol == 17) {
      repeat = 3 + in.take(3);
    } else {
      repeat = 11 + in.take(7);
    }
    if (i + repeat > total) return false;
    while (repeat--) lengths[i++] = value;
  }
  return !in.overrun() && literals.build(lengths, literal_count) &&
         distances.build(lengths + literal_count, distance_count);
}

// Walks the blocks of a complete raw deflate stream to its final block.
kv::Result<StreamEnd> find_stream_end(const std::uint8_t* data, std::size_t size) {
  static const auto fixed = [] {
    std::array<HuffmanTable, 2> tables;
    std::uint8_t lengths[288];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    tables[0].build(lengths, 288);
    std::memset(lengths, 5, 32);
    tables[1].build(lengths, 32);
    return tables;
  }();
  const auto broken = [] { return kv::fail("The compressor produced an unreadable deflate stream"); };

  BitCursor in(data, size);
  HuffmanTable dynamic_literals, dynamic_distances;
  for (;;) {
    std::size_t header = in.position();
    bool final = in.take(1);
    unsigned type = in.take(2);
    if (type == 0) {
      in.align();
      std::uint32_t length = in.take(16), complement = in.take(16);
      if ((length ^ 0xFFFFu) != complement) return broken();
      in.skip(std::size_t{length} * 8);
    } else if (type == 1 || type == 2) {
      const HuffmanTable* literals = &fixed[0];
      const HuffmanTable* distances = &fixed[1];
      if (type == 2) {
        if (!read_dynamic_tables(in, dynamic_literals, dynamic_distances)) return broken();
        literals = &dynamic_literals;
        distances = &dynamic_distances;
      }
      for (;;) {
        int symbol = literals->decode(in);
        if (symbol < 256) {
          if (symbol < 0) return broken();
          continue;
        }
        if (symbol == 256) break;
        if (symbol > 285) return broken();
        in.skip(length_extra_bits[symbol - 257]);
        int distance = distances->decode(in);
        if (distance < 0 || distance > 29) return broken();
        in.skip(distance < 4 ? 0 : static_cast<unsigned>(distance / 2 - 1));
        if (in.overrun()) return broken();
      }
    } else {
      return broken();
    }
    if (in.overrun()) return broken();
    if (final) return StreamEnd{header, in.position()};
  }
}

}  // namespace

void detail::free_compressor(libdeflate_compressor* c) {
  libdeflate_free_compressor(c);
}

kv::Result<StripeCompressor> StripeCompressor::create(int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (!c) return fail_os(ENOMEM);
  return StripeCompressor(c);
}

kv::Status StripeCompressor::compress(std::span<const std::uint8_t> data, bool last, std::vector<std::uint8_t>& out) {
  constexpr std::size_t slack = 16;  // the scan's read-ahead, and room for the stored block
  std::size_t room = libdeflate_deflate_compress_bound(compressor_.get(), data.size()) + slack;
  if (room > scratch_size_) {
    scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(room);
    scratch_size_ = room;
  }
  std::uint8_t* buffer = scratch_.get();
  std::size_t size = libdeflate_deflate_compress(compressor_.get(), data.data(), data.size(), buffer, room - slack);
  if (size == 0) return kv::fail("The compressor ran out of room");
  if (!last) {
    std::memset(buffer + size, 0, slack);
    auto end = find_stream_end(buffer, size);
    if (!end) return kv::fail(end.error());
    buffer[end->final_header_bit >> 3] &= static_cast<std::uint8_t>(~(1u << (end->final_header_bit & 7)));

    // An empty stored block: three zero header bits, zero bits up to the byte boundary,
    // then LEN 0 and NLEN 0xFFFF. The header fits into the last byte's unused bits
    // when three or more are left.
    std::size_t end_bit = end->end_bit;
    size = (end_bit + 7) / 8;
    unsigned spare = static_cast<unsigned>((8 - end_bit % 8) % 8);
    if (spare) buffer[size - 1] &= static_cast<std::uint8_t>((1u << (8 - spare)) - 1);
    if (spare < 3) buffer[size++] = 0;
    const std::uint8_t sync[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(buffer + size, sync, 4);
    size += 4;
  }
  out.assign(buffer, buffer + size);
  return {};
}

std::uint32_t adler32_combine(std::uint32_t first, std::uint32_t second, std::size_t second_size) {
  // With A = 1 + sum of bytes and B = sum of the running A values (both mod 65521),
  // the joined data has A = A1 + A2 - 1 and B = B1 + B2 + size2 * (A1 - 1).
  constexpr std::uint64_t mod = 65521;
  std::uint64_t a1 = first & 0xFFFF, b1 = first >> 16, a2 = second & 0xFFFF, b2 = second >> 16;
  std::uint64_t a = (a1 + a2 + mod - 1) % mod;
  std::uint64_t b = (b1 + b2 + (second_size % mod) * ((a1 + mod - 1) % mod)) % mod;
  return static_cast<std::uint32_t>(b << 16 | a);
}

}  // namespace kv::output
