#pragma once
// Every fallible operation answers with a value or a plain user-facing text.
#include <expected>
#include <string>

namespace kv {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace kv
