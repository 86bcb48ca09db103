#pragma once
// How a page view's request is answered from the page table: path lookup with
// fallbacks, and the content-security policy of each HTML response.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/page_table.h"

namespace kv::config {

struct PageResponse {
  std::string path;  // the entry served
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML only
};

// Draws an unsigned 64-bit random number; nothing when the system has none.
using NonceSource = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> system_random_u64();

// The entry a URL path resolves to: exact, then ".html", then "/index.html"
// appended, then "/index.html" itself.
std::string resolve_page_path(const PageTable& table, std::string_view url_path);

std::string percent_decode(std::string_view text);

// The policy with nonces and digests added to the directives they belong to.
std::string extend_policy(std::string_view policy, std::span<const std::string> script_nonces,
                          std::span<const std::string> style_nonces, std::span<const std::string_view> script_digests);

std::string content_type_for(std::string_view path, std::string_view body);

// Serves one request; the body is the decompressed page with its placeholders
// replaced by fresh nonces. Ends the process when no random bytes can be had.
PageResponse serve_page(const PageTable& table, std::string_view policy, std::string_view url_path,
                        const NonceSource& nonces = system_random_u64);

}  // namespace kv::config
