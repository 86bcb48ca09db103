/*
 * Collects small writes in memory and hands them to the descriptor in order, looping until the
 * system has taken every byte or fails. The owner must call flush at the end, since nothing here
 * does so on destruction.
 */
#include "output/buffered_file_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/os_error.h"

namespace kv::output {

kv::Status BufferedFileWriter::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (size <= capacity - used_) {
    std::memcpy(buffer_.data() + used_, bytes, size);
    used_ += size;
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (size >= capacity) return write_to_file(bytes, size);
  std::memcpy(buffer_.data(), bytes, size);
  used_ = size;
  return {};
}

kv::Status BufferedFileWriter::flush() {
  std::size_t size = used_;
  // Cleared before the write, so the bytes of a failed flush are dropped, not sent again.
  used_ = 0;
  return write_to_file(buffer_.data(), size);
}

kv::Status BufferedFileWriter::write_to_file(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    // Zero progress becomes an error, as retrying could loop forever.
    if (written == 0) return fail_os(EIO);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

}  // namespace kv::output
