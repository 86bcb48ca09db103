#pragma once
// One deflate stream made of pieces compressed apart (on several threads):
// each piece but the last ends in a full flush, byte-aligned and with no
// reference back into it, so that the next piece, compressed from scratch,
// continues the stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.h"

namespace kv::output {

class StripeCompressor {
 public:
  // ISA-L's fastest level that still looks for matches: 8 times libdeflate's
  // fastest levels on a desktop frame, for 11 % more bytes.
  static kv::Result<StripeCompressor> create();
  StripeCompressor(StripeCompressor&&) noexcept;
  StripeCompressor& operator=(StripeCompressor&&) noexcept;
  ~StripeCompressor();

  // Replaces `out` with the raw deflate data of `data`; open-ended unless `last`.
  kv::Status compress(std::span<const std::uint8_t> data, bool last, std::vector<std::uint8_t>& out);

 private:
  struct State;
  explicit StripeCompressor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The Adler-32 of two pieces joined, from the checksum of each and the second's size.
std::uint32_t adler32_combine(std::uint32_t first, std::uint32_t second, std::size_t second_size);

}  // namespace kv::output
