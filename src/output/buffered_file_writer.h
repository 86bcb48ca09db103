#pragma once
// Every image byte goes to its file through this 8,192-byte buffer. Writes at least
// as large as the buffer go straight to the file once the buffer is flushed.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace kv::output {

class BufferedFileWriter {
 public:
  static constexpr std::size_t capacity = 8192;

  explicit BufferedFileWriter(int fd) : fd_(fd) {}  // the descriptor stays the caller's
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

  kv::Status write(const void* data, std::size_t size);
  kv::Status flush();

 private:
  kv::Status write_to_file(const std::uint8_t* data, std::size_t size);

  int fd_;
  std::size_t used_ = 0;
  std::array<std::uint8_t, capacity> buffer_;
};

}  // namespace kv::output
