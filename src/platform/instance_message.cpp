/*
 * Packs a launch's working folder and arguments into one length-prefixed frame, and unpacks them
 * again. The header's length is checked on its own, so an oversized payload can be refused before
 * it is decoded. NUL ends each text, which is why the encoder accepts none inside one.
 */
#include "platform/instance_message.h"

#include <cstdint>

namespace kv::platform {

namespace {
const std::string kTooLong = "the launch arguments are longer than 64 KiB";
}

Result<std::string> encode_instance_message(const InstanceMessage& message) {
  if (message.cwd.find('\0') != std::string::npos) return fail("the working folder holds a NUL character");
  std::string payload = message.cwd + '\0';
  for (const auto& a : message.args) {
    if (a.find('\0') != std::string::npos) return fail("a launch argument holds a NUL character");
    payload.append(a).push_back('\0');
  }
  if (payload.size() > kMaxInstanceMessage) return fail(kTooLong);
  // The bound checked above keeps the size within 32 bits. A payload of 258 bytes gives the header
  // bytes 0, 0, 1, 2.
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  return frame + payload;
}

Result<std::size_t> instance_payload_length(const std::array<unsigned char, kInstanceHeaderSize>& h) {
  const std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
  if (n > kMaxInstanceMessage) return fail(kTooLong);
  return n;
}

Result<InstanceMessage> decode_instance_payload(std::string_view payload) {
  // With a final NUL in place, each find in the loop succeeds and end is never npos.
  if (payload.empty() || payload.back() != '\0') return fail("a malformed launch message");
  InstanceMessage m;
  bool first = true;
  for (std::size_t start = 0; start < payload.size();) {
    const std::size_t end = payload.find('\0', start);
    std::string text(payload.substr(start, end - start));
    // The first text is the folder even when it is empty.
    if (first)
      m.cwd = std::move(text);
    else
      m.args.push_back(std::move(text));
    first = false;
    start = end + 1;
  }
  return m;
}

}  // namespace kv::platform
