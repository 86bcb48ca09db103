/*
 * Turns the parts of a request into checked values: two size headers and a raw body become a
 * bitmap, and a percent-encoded header becomes a path. Both request readers find their headers
 * through the same lookup and answer bad input with an error text, not a partial result. The
 * extension helpers look at the last name of a path alone, so a dot in a folder name does not
 * count.
 */
#include "editor/image_exchange.h"

#include "core/utf8_text.h"
#include "output/path_names.h"

namespace kv::editor {

namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The map's keys are in lower case, so the name is lowered before the lookup. The pointer leads
// into `headers` and is good only while that map is unchanged.
const std::string* header(const Headers& headers, std::string_view name) {
  auto it = headers.find(lowered(name));
  return it == headers.end() ? nullptr : &it->second;
}

// Tab and the visible ASCII characters, the space included.
bool is_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass, so "%2541" becomes "%41" and not "A". A "%" without two hex digits after it, as in
// "50%", is kept as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The text after the last "." of the path's last name, a leading "." not
// counting; nothing when there is no name or no such dot.
std::optional<std::string_view> extension_of(std::string_view path) {
  auto name = output::last_path_name(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  // ".png" has no extension, while "a." has an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

}  // namespace

Result<std::uint32_t> header_u32(const Headers& headers, std::string_view name) {
  auto missing = [&] { return fail("missing " + std::string(name) + " header"); };
  const std::string* value = header(headers, name);
  if (!value || value->empty() || !is_header_text(*value)) return missing();
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return missing();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return missing();
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n * 10 + 9 can never pass 64 bits in the next round.
    if (n > 0xffffffffu) return missing();
  }
  return static_cast<std::uint32_t>(n);
}

Result<RgbaBitmap> image_from_request(std::span<const unsigned char> body, bool raw, const Headers& headers) {
  auto width = header_u32(headers, "x-width");
  if (!width) return fail(width.error());
  auto height = header_u32(headers, "x-height");
  if (!height) return fail(height.error());
  if (!raw) return fail("expected raw image bytes");
  // A product past 64 bits matches no length.
  std::uint64_t expected = 0;
  // The width times 4 stays below 2^34, so only the multiplication by the height can overflow. A 3
  // × 2 image needs 3 * 4 * 2 = 24 bytes.
  const bool too_large = __builtin_mul_overflow(std::uint64_t{*width} * 4, std::uint64_t{*height}, &expected);
  if (*width == 0 || *height == 0 || too_large || body.size() != expected) return fail("image size mismatch");
  RgbaBitmap image;
  image.width = *width;
  image.height = *height;
  image.pixels.assign(body.begin(), body.end());
  return image;
}

Result<std::string> target_path_of(const Headers& headers) {
  const std::string* value = header(headers, "x-path");
  if (!value || !is_header_text(*value)) return fail("missing x-path header");
  // The check above sees the text while it is still encoded, so a non-ASCII name passes only as
  // escapes: "%C3%A9" becomes "é".
  return to_utf8_lossy(percent_decoded(*value));
}

bool has_image_extension(std::string_view path) {
  auto extension = extension_of(path);
  if (!extension) return false;
  const std::string e = lowered(*extension);
  return e == "png" || e == "jpg" || e == "jpeg";
}

std::string with_default_extension(std::string path, std::string_view extension) {
  auto name = output::last_path_name(path);
  // The search starts at the second character: with "png", ".hidden" becomes ".hidden.png", while
  // "a." and "a.txt" stay.
  if (name && name->find('.', 1) != std::string_view::npos) return path;
  return path + "." + std::string(extension);
}

}  // namespace kv::editor
