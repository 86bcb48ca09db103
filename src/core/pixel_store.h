#pragma once
// The bytes of a large picture behind one owner: a buffer of its own, or
// memory the window system shares, which a screen grab writes straight into.
#include <cstddef>
#include <optional>

namespace kv {

class PixelStore {
 public:
  virtual ~PixelStore() = default;
  PixelStore(const PixelStore&) = delete;
  PixelStore& operator=(const PixelStore&) = delete;

  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  unsigned char* begin() const { return data_; }
  unsigned char* end() const { return data_ + size_; }
  // The shared-memory segment the window system knows these bytes by, when
  // it does: it can then be handed them without a copy.
  virtual std::optional<unsigned long> shared_segment() const { return std::nullopt; }

 protected:
  PixelStore() = default;
  void hold(unsigned char* data, std::size_t size) {
    data_ = data;
    size_ = size;
  }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kv
