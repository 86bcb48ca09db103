#pragma once
// A file read once from start to end through one fixed buffer, for decoders
// that pull their input piece by piece.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "core/unique_fd.h"

namespace kv {

class ChunkReader {
 public:
  static constexpr std::size_t buffer_size = 8192;

  // Fails with the system's text when the file cannot be opened.
  static Result<ChunkReader> open(const std::filesystem::path& path);

  // The next bytes of the file, at most buffer_size of them; empty at the end
  // of the file or after a failed read.
  std::span<const std::uint8_t> next_chunk();
  // Copies up to `size` bytes; fewer only at the end or after a failed read.
  std::size_t read(std::uint8_t* out, std::size_t size);

  // The system's text for the read that failed, if one did.
  const std::optional<std::string>& error() const { return error_; }
  // True once a read found nothing more (or failed).
  bool ran_out() const { return ran_out_; }

 private:
  explicit ChunkReader(UniqueFd fd);
  bool refill();

  UniqueFd fd_;
  std::unique_ptr<std::array<std::uint8_t, buffer_size>> buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool ran_out_ = false;
  std::optional<std::string> error_;
};

}  // namespace kv
