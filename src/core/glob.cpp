/*
 * Validates a glob pattern once in parse, so that matching needs no error path. match relies on
 * parse having refused unclosed sets and a lone final escape, and both use set_end to agree on
 * where a set stops.
 */
#include "core/glob.h"

namespace kv {

namespace {

// Index just past the set that starts at `i` ('['), or npos when unclosed.
std::size_t set_end(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '!') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is literal
  while (j < p.size() && p[j] != ']') ++j;
  return j < p.size() ? j + 1 : std::string_view::npos;
}

// "a-z" takes three characters as a range; a '-' with nothing after it, as in "a-", is literal. A
// reversed range matches nothing.
bool in_set(std::string_view set, char c) {  // set without the brackets
  bool negate = !set.empty() && set[0] == '!';
  if (negate) set.remove_prefix(1);
  bool hit = false;
  for (std::size_t k = 0; k < set.size(); ++k) {
    if (k + 2 < set.size() && set[k + 1] == '-') {
      hit |= c >= set[k] && c <= set[k + 2];
      k += 2;
    } else {
      hit |= c == set[k];
    }
  }
  return hit != negate;
}

// Remembers only the latest star and lets its run grow by one character after each mismatch. For
// "*ab" on "aab", 'b' fails against the second 'a', so the star takes the first 'a' and "ab" then
// matches the rest.
bool match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0, star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        star_p = ++pi;
        star_t = ti;
        continue;
      }
      if (c == '?') {
        ++pi, ++ti;
        continue;
      }
      if (c == '[') {
        std::size_t end = set_end(p, pi);
        // Strips both brackets: for "[abc]" at 0, end is 5 and the set is three characters from
        // index 1.
        if (in_set(p.substr(pi + 1, end - pi - 2), t[ti])) {
          pi = end, ++ti;
          continue;
        }
      } else {
        if (c == '\\' && pi + 1 < p.size()) c = p[++pi];
        if (c == t[ti]) {
          ++pi, ++ti;
          continue;
        }
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

Result<GlobPattern> GlobPattern::parse(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return fail("pattern ends with a lone escape");
      ++i;
    } else if (pattern[i] == '[') {
      std::size_t end = set_end(pattern, i);
      if (end == std::string_view::npos) return fail("unclosed character set in pattern");
      // Stops on the closing bracket, as the loop's own increment steps past it.
      i = end - 1;
    }
  }
  return GlobPattern(std::string(pattern));
}

bool GlobPattern::matches(std::string_view text) const {
  return match(pattern_, text);
}

}  // namespace kv
