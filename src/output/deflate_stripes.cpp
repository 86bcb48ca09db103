#include "output/deflate_stripes.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "core/os_error.h"

namespace kv::output {

struct StripeCompressor::State {
  isal_zstream stream{};
  std::unique_ptr<std::uint8_t[]> level_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(ISAL_DEF_LVL1_DEFAULT);
  // Room kept from piece to piece: fresh memory costs page faults on every
  // touch, and only the compressed bytes are copied out.
  std::unique_ptr<std::uint8_t[]> scratch;
  std::size_t scratch_size = 0;
};

StripeCompressor::StripeCompressor(std::unique_ptr<State> state) : state_(std::move(state)) {}
StripeCompressor::StripeCompressor(StripeCompressor&&) noexcept = default;
StripeCompressor& StripeCompressor::operator=(StripeCompressor&&) noexcept = default;
StripeCompressor::~StripeCompressor() = default;

kv::Result<StripeCompressor> StripeCompressor::create() {
  try {
    return StripeCompressor(std::make_unique<State>());
  } catch (const std::bad_alloc&) {
    return fail_os(ENOMEM);
  }
}

kv::Status StripeCompressor::compress(std::span<const std::uint8_t> data, bool last, std::vector<std::uint8_t>& out) {
  State& s = *state_;
  isal_zstream& z = s.stream;
  isal_deflate_init(&z);
  z.level = 1;
  z.level_buf = s.level_buffer.get();
  z.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  z.gzip_flag = IGZIP_DEFLATE;
  z.next_in = const_cast<std::uint8_t*>(data.data());
  z.avail_in = 0;                  // the init does not reset it
  std::size_t left = data.size();  // beyond what avail_in, 32 bits wide, holds

  // Stored blocks bound what incompressible data grows to; the room grows
  // further only if that bound is ever passed.
  std::size_t room = data.size() + data.size() / 64 + 1024;
  std::size_t used = 0;
  for (;;) {
    if (z.avail_in == 0 && left > 0) {
      const std::size_t slice = std::min<std::size_t>(left, std::size_t{1} << 30);
      z.avail_in = static_cast<std::uint32_t>(slice);
      left -= slice;
    }
    const bool final_slice = left == 0;
    z.end_of_stream = last && final_slice;
    z.flush = last || !final_slice ? NO_FLUSH : FULL_FLUSH;
    if (room > s.scratch_size) {
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(room);
      std::copy_n(s.scratch.get(), used, bigger.get());
      s.scratch = std::move(bigger);
      s.scratch_size = room;
    }
    z.next_out = s.scratch.get() + used;
    z.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(s.scratch_size - used, UINT32_MAX));
    const std::size_t offered = z.avail_out, taking = z.avail_in;
    if (isal_deflate(&z) != COMP_OK) return kv::fail("The compressor refused its input");
    used += offered - z.avail_out;
    // Done once the input is taken and the ending (the flush, or the final
    // block) fits: the compressor stops early only for want of room.
    if (final_slice && (last ? z.internal_state.state == ZSTATE_END : z.avail_in == 0 && z.avail_out > 0)) break;
    if (z.avail_out == offered && z.avail_in == taking && z.avail_out > 0)
      return kv::fail("The compressor stopped short of the end");
    if (z.avail_out == 0) room = s.scratch_size * 2;
  }
  out.assign(s.scratch.get(), s.scratch.get() + used);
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
