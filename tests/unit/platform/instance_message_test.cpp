/*
 * Encodes launch arguments and a working folder into one frame, then reads it back in the order a
 * receiver would: the fixed-size header gives the payload length, and the payload is decoded after
 * it. The bounds and the NUL rules are checked from both sides.
 */
#include "platform/instance_message.h"

#include <gtest/gtest.h>

namespace kv::platform {
namespace {

// The frame must hold at least a full header, since its length is not checked here.
std::array<unsigned char, kInstanceHeaderSize> header_of(const std::string& frame) {
  std::array<unsigned char, kInstanceHeaderSize> h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<unsigned char>(frame[i]);
  return h;
}

TEST(InstanceMessage, RoundTripsArgumentsAndFolder) {
  // Two empty arguments must stay distinct from no arguments at all.
  const InstanceMessage cases[] = {
      {{"/usr/bin/korvendal", "--autostart", "two words", ""}, "/home/u/work dir"},
      {{}, ""},
      {{"", ""}, "/"},
  };
  for (const auto& m : cases) {
    auto frame = encode_instance_message(m);
    ASSERT_TRUE(frame) << frame.error();
    auto size = instance_payload_length(header_of(*frame));
    ASSERT_TRUE(size);
    ASSERT_EQ(*size, frame->size() - kInstanceHeaderSize);
    EXPECT_EQ(decode_instance_payload(std::string_view(*frame).substr(kInstanceHeaderSize)), m);
  }
}

TEST(InstanceMessage, BoundsThePayloadAt64KiB) {
  // cwd "/" + NUL, then one argument with its NUL: exactly the bound.
  InstanceMessage at_bound{{std::string(kMaxInstanceMessage - 3, 'a')}, "/"};
  auto frame = encode_instance_message(at_bound);
  ASSERT_TRUE(frame);
  // The length is sent with its high byte first: 00 01 00 00 is 65536.
  EXPECT_EQ(frame->substr(0, 4), std::string("\x00\x01\x00\x00", 4));

  at_bound.args[0].push_back('a');
  auto over = encode_instance_message(at_bound);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the launch arguments are longer than 64 KiB");
  EXPECT_TRUE(instance_payload_length({0, 1, 0, 0}));
  // One byte past the bound is refused from the header alone, before a payload is needed.
  EXPECT_FALSE(instance_payload_length({0, 1, 0, 1}));
  EXPECT_FALSE(instance_payload_length({0xff, 0xff, 0xff, 0xff}));
}

TEST(InstanceMessage, RefusesWhatItCannotCarry) {
  // NUL ends each string in the payload, so none may contain one. The explicit lengths keep it in
  // these literals.
  EXPECT_FALSE(encode_instance_message({{std::string("a\0b", 3)}, "/"}));
  EXPECT_FALSE(encode_instance_message({{}, std::string("/\0", 2)}));
  // Even a message without arguments carries the NUL that ends its folder.
  EXPECT_FALSE(decode_instance_payload(""));
  EXPECT_FALSE(decode_instance_payload(std::string("/\0arg", 5)));  // not ended by NUL
}

}  // namespace
}  // namespace kv::platform
