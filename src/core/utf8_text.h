#pragma once
// UTF-8 reading for names from the system: scalar values one at a time, and a lossy
// conversion that stands U+FFFD in for every ill-formed sequence.
#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

struct Utf8Char {
  char32_t value;    // the scalar value; meaningless when !valid
  std::size_t size;  // bytes taken: the sequence, or the maximal ill-formed subpart
  bool valid;
};

// Reads the character starting at `text[at]` (at < text.size()).
Utf8Char read_utf8_char(std::string_view text, std::size_t at);

// `bytes` with each maximal ill-formed subpart replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace kv
