#pragma once
// Glob patterns over labels: "*" any run, "?" one character, "[...]" a set
// ("[!...]" negated, "a-z" ranges), "\" escapes the next character.
#include <string>
#include <string_view>

#include "core/result.h"

namespace kv {

class GlobPattern {
 public:
  static Result<GlobPattern> parse(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }

 private:
  explicit GlobPattern(std::string p) : pattern_(std::move(p)) {}
  std::string pattern_;
};

}  // namespace kv
