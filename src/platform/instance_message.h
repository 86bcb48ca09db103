#pragma once
// What a later launch sends to the running instance: a 4-byte big-endian
// length, then the working folder and each argument, every one ended by NUL.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kv::platform {

inline constexpr std::size_t kMaxInstanceMessage = 64 * 1024;  // payload bytes
inline constexpr std::size_t kInstanceHeaderSize = 4;

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const InstanceMessage&) const = default;
};

// Header and payload; refuses texts holding NUL and payloads over the bound.
Result<std::string> encode_instance_message(const InstanceMessage& message);

// The payload length the header announces, refused over the bound.
Result<std::size_t> instance_payload_length(const std::array<unsigned char, kInstanceHeaderSize>& header);

Result<InstanceMessage> decode_instance_payload(std::string_view payload);

}  // namespace kv::platform
