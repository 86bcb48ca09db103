/*
 * Answers page requests from the compressed page table. serve_page resolves the URL to an entry,
 * unpacks it and picks its content type; for an HTML path it also swaps the nonce placeholders and
 * builds the policy. The order matters: type and digests depend on the resolved path, not the
 * requested one, and the policy must list the very nonces just written into the body.
 */
#include "config/page_serving.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kv::config {

std::optional<std::uint64_t> system_random_u64() {
  std::uint64_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues until all eight are
  // filled.
  while (got < sizeof value) {
    ssize_t n = getrandom(p + got, sizeof value - got, 0);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return value;
}

// Decodes in a single pass, so "%2541" becomes "%41" and no further. A malformed escape such as
// "%zz" stays as written.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the percent sign; in "a%4" it is copied literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// One trailing slash is dropped before decoding. "/docs/" thus becomes the key "/docs" and is
// tried as "/docs", "/docs.html" and "/docs/index.html", in that order; "/" alone becomes
// "/index.html".
std::string resolve_page_path(const PageTable& table, std::string_view url_path) {
  std::string_view p = url_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::string key = "/" + path;
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"})
    if (table.contains(candidate)) return candidate;
  // Returned without asking the table. If that entry is absent too, serve_page answers with an
  // empty body.
  return "/index.html";
}

namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<std::string> split_ws(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// Pieces without words are skipped, so a trailing or doubled semicolon adds no directive. A
// repeated directive name stays as a separate item.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // start may equal the size after a final semicolon; substr accepts that and yields an empty
  // piece. The next step moves past the size and ends the loop.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto words = split_ws(policy.substr(start, end - start));
    if (!words.empty()) out.push_back({words[0], {words.begin() + 1, words.end()}});
    start = end + 1;
  }
  return out;
}

// Returns the first directive of that name, appending an empty one if there is none. The reference
// holds only until the vector next grows.
Directive& directive(std::vector<Directive>& ds, std::string_view name) {
  for (auto& d : ds)
    if (d.name == name) return d;
  ds.push_back({std::string(name), {}});
  return ds.back();
}

void add_sources(std::vector<Directive>& ds, std::string_view name, std::span<const std::string> nonces,
                 std::span<const std::string_view> digests) {
  // Without anything to add, the directive must not be created: browsers would apply an empty
  // script-src or style-src in place of default-src and block those resources.
  if (nonces.empty() && digests.empty()) return;
  Directive& d = directive(ds, name);
  bool has_self = false;
  for (const auto& s : d.sources) has_self |= s == "'self'";
  // A newly created directive replaces default-src for its resource type, so 'self' is needed to
  // keep the pages' own files loading.
  if (!has_self) d.sources.push_back("'self'");
  for (const auto& n : nonces) d.sources.push_back("'nonce-" + n + "'");
  // Digests are added verbatim, so the table must store them with the quotes that policy syntax
  // requires.
  for (const auto& g : digests) d.sources.emplace_back(g);
}

}  // namespace

// With the policy "default-src 'self'", one script nonce 42 and nothing else, the result is
// "default-src 'self'; script-src 'self' 'nonce-42'". Existing directives keep their order.
std::string extend_policy(std::string_view policy, std::span<const std::string> script_nonces,
                          std::span<const std::string> style_nonces, std::span<const std::string_view> script_digests) {
  auto ds = parse_policy(policy);
  add_sources(ds, "script-src", script_nonces, script_digests);
  add_sources(ds, "style-src", style_nonces, {});
  std::string out;
  for (const auto& d : ds) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

// The extension decides first, with case respected; the opening bytes of the body are consulted
// only when no listed extension fits.
std::string content_type_for(std::string_view path, std::string_view body) {
  struct Ext {
    std::string_view ext, type;
  };
  static constexpr Ext kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& t : kTypes)
    if (path.ends_with(t.ext)) return std::string(t.type);
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (body.starts_with("<!DOCTYPE html") || body.starts_with("<!doctype html") || body.starts_with("<html"))
    return "text/html; charset=utf-8";
  return "application/octet-stream";
}

namespace {

// Every occurrence gets its own nonce, and all of them are returned for the policy. The
// placeholder must not be empty, since an empty one would match at every position and the loop
// would never end.
std::vector<std::string> replace_placeholders(std::string& body, std::string_view placeholder,
                                              const NonceSource& nonces) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = body.find(placeholder, pos)) != std::string::npos) {
    auto n = nonces();
    if (!n) {
      std::fputs("failed to get random bytes\n", stderr);
      std::abort();
    }
    std::string text = std::to_string(*n);
    body.replace(pos, placeholder.size(), text);
    // Resumes after the inserted digits, so replaced text is not searched again.
    pos += text.size();
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

PageResponse serve_page(const PageTable& table, std::string_view policy, std::string_view url_path,
                        const NonceSource& nonces) {
  PageResponse r;
  r.path = resolve_page_path(table, url_path);
  // An entry that is absent or fails to decompress is served as an empty body, not reported as an
  // error.
  r.body = table.lookup(r.path).value_or(std::string());
  r.content_type = content_type_for(r.path, r.body);
  if (r.path.ends_with(".html")) {
    auto script_nonces = replace_placeholders(r.body, kScriptNoncePlaceholder, nonces);
    auto style_nonces = replace_placeholders(r.body, kStyleNoncePlaceholder, nonces);
    // Shared digests apply to every HTML page, and the page's own follow. The views point into the
    // table's data and are copied into the policy string before this function returns.
    std::vector<std::string_view> digests(table.script_digests().begin(), table.script_digests().end());
    auto own = table.page_digests(r.path);
    digests.insert(digests.end(), own.begin(), own.end());
    r.content_security_policy = extend_policy(policy, script_nonces, style_nonces, digests);
  }
  return r;
}

}  // namespace kv::config
