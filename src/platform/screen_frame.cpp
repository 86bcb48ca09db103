#include "platform/screen_frame.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace kv::platform {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// Blue, green, red, unused in memory → red, green, blue, 255 in memory.
inline std::uint32_t bgrx_to_rgba(std::uint32_t p) {
  if constexpr (std::endian::native == std::endian::little) {
    return ((p >> 16) & 0xffu) | (p & 0xff00u) | ((p & 0xffu) << 16) | 0xff000000u;
  } else {
    return ((p << 16) & 0xff000000u) | (p & 0x00ff0000u) | ((p >> 16) & 0xff00u) | 0xffu;
  }
}

// Fixed-size blocks let the compiler vectorise the body at -O2 as well; the
// tail of fewer than a block's pixels runs one by one.
void convert_row(const unsigned char* src, unsigned char* dst, std::size_t n) {
  constexpr std::size_t kBlock = 16;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    std::uint32_t in[kBlock], out[kBlock];
    std::memcpy(in, src + i * 4, sizeof in);
    for (std::size_t k = 0; k < kBlock; ++k) out[k] = bgrx_to_rgba(in[k]);
    std::memcpy(dst + i * 4, out, sizeof out);
  }
  for (; i < n; ++i) {
    std::uint32_t p;
    std::memcpy(&p, src + i * 4, 4);
    p = bgrx_to_rgba(p);
    std::memcpy(dst + i * 4, &p, 4);
  }
}

}  // namespace

std::vector<unsigned char> make_pixel_buffer(std::size_t bytes) {
  std::vector<unsigned char> buffer;
  buffer.reserve(bytes);
  auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  // Only advice: where the kernel says no, the buffer works the same.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  buffer.resize(bytes);
  return buffer;
}

void resize_frame(Frame& frame, std::uint32_t width, std::uint32_t height) {
  std::size_t stride = std::size_t{width} * 4;
  std::size_t needed = stride * height;
  if (!frame.pixels || frame.pixels->size() < needed)
    frame.pixels = std::make_shared<std::vector<unsigned char>>(make_pixel_buffer(needed));
  frame.width = width;
  frame.height = height;
  frame.stride = static_cast<std::uint32_t>(stride);
}

Result<RgbaBitmap> cut_rgba(const Frame& frame, PixelRect rect) {
  std::int64_t left = std::max<std::int64_t>(rect.x, 0);
  std::int64_t top = std::max<std::int64_t>(rect.y, 0);
  std::int64_t right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, frame.width);
  std::int64_t bottom = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, frame.height);
  if (right <= left || bottom <= top || !frame.pixels) return fail("the selection holds no pixels");
  if (frame.pixels->size() < std::size_t{frame.stride} * frame.height) return fail("bad capture buffer");

  RgbaBitmap out;
  out.width = static_cast<std::uint32_t>(right - left);
  out.height = static_cast<std::uint32_t>(bottom - top);
  std::size_t row_bytes = std::size_t{out.width} * 4;
  out.pixels = make_pixel_buffer(row_bytes * out.height);
  const unsigned char* src =
      frame.pixels->data() + static_cast<std::size_t>(top) * frame.stride + static_cast<std::size_t>(left) * 4;
  unsigned char* dst = out.pixels.data();
  for (std::uint32_t r = 0; r < out.height; ++r, src += frame.stride, dst += row_bytes)
    convert_row(src, dst, out.width);
  return out;
}

}  // namespace kv::platform
