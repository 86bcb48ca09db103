/*
 * Decodes strict UTF-8 one character at a time and builds the lossy conversion on that. The
 * conversion steps by the size each read reports, which is at least 1 even on failure, so its loop
 * ends on any input.
 */
#include "core/utf8_text.h"

namespace kv {

Utf8Char read_utf8_char(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};
  }

  std::size_t taken = 1;
  for (; taken < length; ++taken) {
    if (at + taken >= text.size()) return {0, taken, false};
    unsigned char next = byte(at + taken);
    // The offending byte is not counted, so the next read starts on it: E2 82 41 yields one U+FFFD
    // for two bytes, then the letter A.
    if (taken == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return {0, taken, false};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length, true};
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    Utf8Char c = read_utf8_char(bytes, at);
    if (c.valid)
      text.append(bytes.substr(at, c.size));
    else
      text.append("\xEF\xBF\xBD");
    at += c.size;
  }
  return text;
}

}  // namespace kv
