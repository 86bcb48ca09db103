#pragma once
// HTTPS GET with libcurl: no other protocol, redirects only to HTTPS,
// connect and total time limits, and a cap on the body so that a hostile
// server cannot fill memory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kv::updates {

struct FetchOptions {
  std::string accept;
  std::size_t max_bytes = 1 << 20;
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds total_timeout{60};
  // A transfer that brings fewer than low_speed_bytes a second over
  // low_speed_time has stalled and fails then, long before the total limit.
  std::size_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
  std::optional<std::string> ca_file;
};

struct FetchResponse {
  long status = 0;
  std::string reason;  // the status line's reason phrase, or the usual one
  std::optional<std::uint64_t> content_length;
  std::string body;
};

// "Content-Length" as a visible-ASCII unsigned decimal (one leading "+").
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Called for each piece of a 2xx body after it was appended.
using PieceCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// Network failures come back as "network error: …"; statuses are answered,
// not failed. The body of a status outside 2xx is not kept.
Result<FetchResponse> https_get(const std::string& url, const FetchOptions& options,
                                const PieceCallback& on_piece = {});

}  // namespace kv::updates
