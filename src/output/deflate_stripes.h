#pragma once
// One deflate stream made of pieces compressed apart (on several threads): each
// piece but the last is left open, its final-block flag cleared and an empty stored
// block appended, so that the next piece starts on a byte boundary and continues
// the stream. libdeflate has no flush of its own, hence the rewrite of its ending.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/owned_ptr.h"
#include "core/result.h"

struct libdeflate_compressor;

namespace kv::output {

namespace detail {
// libdeflate's release, kept out of this header with the rest of libdeflate.
void free_compressor(libdeflate_compressor* c);
}  // namespace detail

class StripeCompressor {
 public:
  static kv::Result<StripeCompressor> create(int level);

  // Replaces `out` with the raw deflate data of `data`; open-ended unless `last`.
  kv::Status compress(std::span<const std::uint8_t> data, bool last, std::vector<std::uint8_t>& out);

 private:
  explicit StripeCompressor(libdeflate_compressor* c) : compressor_(c) {}
  OwnedPtr<libdeflate_compressor, detail::free_compressor> compressor_;
  // Room for the worst case, kept from piece to piece: fresh memory costs page
  // faults on every touch, and only the compressed bytes are copied out.
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::size_t scratch_size_ = 0;
};

// The Adler-32 of two pieces joined, from the checksum of each and the second's size.
std::uint32_t adler32_combine(std::uint32_t first, std::uint32_t second, std::size_t second_size);

}  // namespace kv::output
