#pragma once
// Minisign signatures checked with libsodium: Ed25519 over the data ("Ed")
// or over its BLAKE2b-512 digest ("ED"), and the global signature that binds
// the trusted comment to the signature.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kv::updates {

inline constexpr std::string_view kOtherKeyText =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kBadSignatureText = "The signature verification failed";

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The base64 text of a public-key file (comment line and key line).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file);

// Checks `data` against the base64 text of a signature file. When the
// trusted comment has a "version:{v}" field, {v} (leading "v"s aside) must be
// the same semantic version as `expected_version`.
Status verify_minisign(std::string_view public_key_base64, std::string_view signature_base64, std::string_view data,
                       std::string_view expected_version);

}  // namespace kv::updates
