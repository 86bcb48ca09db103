#pragma once
// Whole images between the editor page and the native side travel as raw RGBA
// bytes with their size in the headers "x-width" and "x-height"; a save-as
// names its target in "x-path", percent-encoded.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/rgba_bitmap.h"

namespace kv::editor {

// Header names in lower case, as the shell hands them over.
using Headers = std::map<std::string, std::string>;

// The header's value as an unsigned decimal (an optional "+", digits only, at
// most 4294967295); every failure is "missing {name} header".
Result<std::uint32_t> header_u32(const Headers& headers, std::string_view name);

// The request's image, a copy of its body. Checked in this order: x-width,
// x-height, a raw body at all, then both sides above 0 and the body exactly
// width × 4 × height bytes long.
Result<RgbaBitmap> image_from_request(std::span<const unsigned char> body, bool raw, const Headers& headers);

// The target of a save-as: x-path percent-decoded ("%" and two hex digits; every
// other character as it is), ill-formed UTF-8 as U+FFFD. "missing x-path header"
// when it is absent or holds a byte outside tab and 0x20..0x7E.
Result<std::string> target_path_of(const Headers& headers);

// Whether the path's last name ends in .png, .jpg or .jpeg (ASCII case ignored).
bool has_image_extension(std::string_view path);

// A saved name's last name without an extension (no "." after its first
// character) gets "." and `extension`; any other name stays as it is.
std::string with_default_extension(std::string path, std::string_view extension);

}  // namespace kv::editor
