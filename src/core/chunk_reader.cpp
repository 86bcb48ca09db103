/*
 * Reads a file forward through one reusable buffer. at_ and end_ bound the bytes not yet handed
 * out, and next_chunk and read share them, so the two can be mixed without losing or repeating
 * data. Both refill only when at_ equals end_.
 */
#include "core/chunk_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/os_error.h"

namespace kv {

ChunkReader::ChunkReader(UniqueFd fd)
    : fd_(std::move(fd)), buffer_(std::make_unique<std::array<std::uint8_t, buffer_size>>()) {}

Result<ChunkReader> ChunkReader::open(const std::filesystem::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_os_error_text());
  return ChunkReader(UniqueFd(fd));
}

bool ChunkReader::refill() {
  // End and failure are final: no later call touches the file again.
  if (ran_out_) return false;
  ssize_t got;
  do got = ::read(fd_.get(), buffer_->data(), buffer_->size());
  while (got < 0 && errno == EINTR);
  if (got <= 0) {
    if (got < 0) error_ = last_os_error_text();
    ran_out_ = true;
    at_ = end_ = 0;
    return false;
  }
  at_ = 0;
  end_ = static_cast<std::size_t>(got);
  return true;
}

// The span points into the buffer, so a later call to next_chunk or read may overwrite its bytes.
std::span<const std::uint8_t> ChunkReader::next_chunk() {
  if (at_ == end_ && !refill()) return {};
  std::span<const std::uint8_t> chunk(buffer_->data() + at_, end_ - at_);
  at_ = end_;
  return chunk;
}

std::size_t ChunkReader::read(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    if (at_ == end_ && !refill()) break;
    // A request for 10000 bytes with full reads copies 8192, refills, then copies 1808.
    std::size_t n = std::min(size - done, end_ - at_);
    std::memcpy(out + done, buffer_->data() + at_, n);
    at_ += n;
    done += n;
  }
  return done;
}

}  // namespace kv
