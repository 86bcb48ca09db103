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

// The outcome of `r` without its value.
template <typename T>
Status status_of(const Result<T>& r) {
  if (r) return {};
  return fail(r.error());
}

}  // namespace kv
