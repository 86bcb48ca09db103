#include "platform/screen_frame.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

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

namespace {

class BufferStore final : public PixelStore {
 public:
  explicit BufferStore(std::size_t bytes) : bytes_(make_pixel_buffer(bytes)) { hold(bytes_.data(), bytes_.size()); }

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace

std::shared_ptr<PixelStore> make_pixel_store(std::size_t bytes) {
  return std::make_shared<BufferStore>(bytes);
}

void resize_frame(Frame& frame, std::uint32_t width, std::uint32_t height) {
  std::size_t stride = std::size_t{width} * 4;
  std::size_t needed = stride * height;
  if (!frame.pixels || frame.pixels->size() < needed) frame.pixels = make_pixel_store(needed);
  frame.width = width;
  frame.height = height;
  frame.stride = static_cast<std::uint32_t>(stride);
}

namespace {

// The part of a rectangle that lies on the frame.
Result<PixelRect> region_on(const Frame& frame, PixelRect rect) {
  std::int64_t left = std::max<std::int64_t>(rect.x, 0);
  std::int64_t top = std::max<std::int64_t>(rect.y, 0);
  std::int64_t right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, frame.width);
  std::int64_t bottom = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, frame.height);
  if (right <= left || bottom <= top || !frame.pixels) return fail("the selection holds no pixels");
  if (frame.pixels->size() < std::size_t{frame.stride} * frame.height) return fail("bad capture buffer");
  return PixelRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                   static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

void convert_region(const Frame& frame, PixelRect region, unsigned char* dst) {
  const std::size_t row_bytes = std::size_t{region.width} * 4;
  const unsigned char* src =
      frame.pixels->data() + static_cast<std::size_t>(region.y) * frame.stride + static_cast<std::size_t>(region.x) * 4;
  for (std::uint32_t r = 0; r < region.height; ++r, src += frame.stride, dst += row_bytes)
    convert_row(src, dst, region.width);
}

// Buffers of cuts whose last holder let go, for the next cuts: a fresh
// screen-sized buffer costs about twenty times the cut itself in page faults.
class SparePixels {
 public:
  static SparePixels& instance() {
    static auto* spare = new SparePixels;  // never destroyed: holders may let go during exit
    return *spare;
  }
  std::vector<unsigned char> take(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->capacity() >= bytes) {
          std::vector<unsigned char> buffer = std::move(*it);
          kept_.erase(it);
          buffer.resize(bytes);
          return buffer;
        }
    }
    return make_pixel_buffer(bytes);
  }
  // Makes a buffer of `bytes` unless one that large is kept already; one
  // made while the kept memory is given back is not kept.
  void keep(std::size_t bytes) {
    std::uint64_t releases = 0;
    {
      std::lock_guard lock(mutex_);
      for (const auto& b : kept_)
        if (b.capacity() >= bytes) return;
      releases = releases_;
    }
    std::vector<unsigned char> buffer = make_pixel_buffer(bytes);
    std::lock_guard lock(mutex_);
    if (releases == releases_) keep_locked(std::move(buffer));
  }
  // Keeps the two largest: one is usually still held by the clipboard.
  void give_back(std::vector<unsigned char> buffer) {
    std::lock_guard lock(mutex_);
    keep_locked(std::move(buffer));
  }
  void release() {
    std::vector<std::vector<unsigned char>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(kept_);
    ++releases_;
  }
  std::size_t kept() {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }

 private:
  void keep_locked(std::vector<unsigned char> buffer) {
    kept_.push_back(std::move(buffer));
    if (kept_.size() > kKept) {
      auto smallest = std::min_element(kept_.begin(), kept_.end(),
                                       [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
      kept_.erase(smallest);
    }
  }

  static constexpr std::size_t kKept = 2;
  std::mutex mutex_;
  std::vector<std::vector<unsigned char>> kept_;
  std::uint64_t releases_ = 0;
};

}  // namespace

Result<RgbaBitmap> cut_rgba(const Frame& frame, PixelRect rect) {
  auto region = region_on(frame, rect);
  if (!region) return fail(region.error());
  RgbaBitmap out;
  out.width = region->width;
  out.height = region->height;
  out.pixels = make_pixel_buffer(out.row_bytes() * out.height);
  convert_region(frame, *region, out.pixels.data());
  return out;
}

Result<std::shared_ptr<const RgbaBitmap>> cut_rgba_shared(const Frame& frame, PixelRect rect) {
  auto region = region_on(frame, rect);
  if (!region) return fail(region.error());
  auto* out = new RgbaBitmap;
  out->width = region->width;
  out->height = region->height;
  out->pixels = SparePixels::instance().take(out->row_bytes() * out->height);
  convert_region(frame, *region, out->pixels.data());
  return std::shared_ptr<const RgbaBitmap>(out, [](const RgbaBitmap* b) {
    SparePixels::instance().give_back(std::move(const_cast<RgbaBitmap*>(b)->pixels));
    delete b;
  });
}

void keep_spare_pixels(std::size_t bytes) {
  SparePixels::instance().keep(bytes);
}

void release_spare_pixels() {
  SparePixels::instance().release();
}

std::size_t spare_pixel_buffers() {
  return SparePixels::instance().kept();
}

void return_freed_memory() {
  malloc_trim(0);
}

}  // namespace kv::platform
