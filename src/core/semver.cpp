/*
 * Parses semantic versions, prints them and orders them by precedence. SemVer::parse peels the
 * text from the right, build metadata first, then pre-release, then the three numbers. The
 * ordering depends on the leading-zero checks made while parsing, and it leaves build metadata
 * out.
 */
#include "core/semver.h"

#include <charconv>

namespace kv {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool valid_ident(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Accepts "0" but refuses "01", and reports a value beyond 64 bits as too large. `what` only names
// the part in the error text.
Result<std::uint64_t> number(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return fail("invalid " + std::string(what) + " version number");
  if (s.size() > 1 && s[0] == '0') return fail("leading zero in " + std::string(what) + " version number");
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return fail(std::string(what) + " version number is too large");
  return v;
}

// numeric_rule separates the two callers: "1.0.0-01" is refused, while "1.0.0+01" is accepted.
// Empty identifiers, from a doubled or trailing dot, fail in valid_ident.
Result<std::vector<std::string>> idents(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!valid_ident(id)) return fail("invalid version identifier");
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0')
      return fail("leading zero in numeric pre-release identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The plus sign must be cut off before looking for a hyphen, because build identifiers may
  // contain hyphens: "1.0.0+a-b" has no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    auto b = idents(core.substr(plus + 1), false);
    if (!b) return fail(b.error());
    v.build = *b;
    core = core.substr(0, plus);
  }
  // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-a-b" has the
  // single pre-release identifier "a-b".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    auto p = idents(core.substr(dash + 1), true);
    if (!p) return fail(p.error());
    v.pre = *p;
    core = core.substr(0, dash);
  }
  std::size_t d1 = core.find('.');
  std::size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos)
    return fail("expected a version of the form major.minor.patch");
  auto ma = number(core.substr(0, d1), "major");
  if (!ma) return fail(ma.error());
  auto mi = number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!mi) return fail(mi.error());
  auto pa = number(core.substr(d2 + 1), "patch");
  if (!pa) return fail(pa.error());
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // The first identifier is preceded by the section's sign and the others by dots, so "rc" and "1"
  // print as "-rc.1".
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "-") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i ? "." : "+") + build[i];
  return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (pre.empty() || o.pre.empty()) return pre.empty() <=> o.pre.empty();
  for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    const auto &a = pre[i], &b = o.pre[i];
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
      // Without leading zeros, more digits mean a larger number, and equal lengths compare
      // correctly as text. "9" ranks below "10", and identifiers too long for an integer type
      // still work.
      if (auto c = a.size() <=> b.size(); c != 0) return c;
      if (auto c = a <=> b; c != 0) return c;
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters or hyphens, so "1.0.0-1" comes before
      // "1.0.0-alpha".
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a <=> b; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return pre.size() <=> o.pre.size();
}

}  // namespace kv
