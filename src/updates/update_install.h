#pragma once
// The install of the offered update: download with progress, signature
// check, the folder swap and the restart.
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/result.h"
#include "shell/app.h"

namespace kv::updates {

inline constexpr std::string_view kNoUpdateText = "No update is ready. Check for updates first.";

// When a download's progress is published: after more than 100 ms since the
// last publication, or when the announced size is reached exactly.
class ProgressRule {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressRule(Clock::time_point start) : last_(start) {}
  // Counts a piece; true when this piece's progress is to be published.
  bool piece(std::size_t length, std::optional<std::uint64_t> total, Clock::time_point now);
  std::uint64_t downloaded() const { return downloaded_; }

 private:
  Clock::time_point last_;
  std::uint64_t downloaded_ = 0;
};

// The whole install; returns only on failure (with the text the user read).
Status install_update(shell::App& app);

}  // namespace kv::updates
