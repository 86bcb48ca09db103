#pragma once
#include <cstdint>
#include <span>

namespace kv::config {

// An RGBA image viewed in constant data: rows without gaps, never copied.
struct IconView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const unsigned char> pixels;
};

}  // namespace kv::config
