#pragma once
// Semantic versions: MAJOR.MINOR.PATCH[-pre.release][+build.meta].
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kv {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers (ignored in ordering)

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Precedence as semantic versioning defines it; build metadata does not count.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace kv
