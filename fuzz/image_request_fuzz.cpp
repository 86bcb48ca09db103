// The editor's raw image requests: the size headers, the body and the save-as
// path as a page could send them. Whatever arrives, a request is either refused
// with one of its texts or gives an image of exactly the body's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "editor/image_exchange.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The next field of the input, up to a NUL (or its end).
std::string_view take_field(std::string_view& rest) {
  std::size_t end = rest.find('\0');
  std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool raw = data[0] & 1, with_width = data[0] & 2, with_height = data[0] & 4, with_path = data[0] & 8;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  kv::editor::Headers headers;
  const std::string_view width = take_field(rest), height = take_field(rest), path = take_field(rest);
  if (with_width) headers["x-width"] = std::string(width);
  if (with_height) headers["x-height"] = std::string(height);
  if (with_path) headers["x-path"] = std::string(path);
  const auto body = std::span(reinterpret_cast<const unsigned char*>(rest.data()), rest.size());

  auto image = kv::editor::image_from_request(body, raw, headers);
  if (image) {
    if (!raw) broken("a JSON body gave an image");
    if (image->width == 0 || image->height == 0) broken("an empty image");
    if (std::uint64_t{image->width} * 4 * image->height != body.size()) broken("the size does not match the body");
    if (!std::equal(body.begin(), body.end(), image->pixels.begin(), image->pixels.end())) broken("pixels differ");
  } else {
    const std::string& e = image.error();
    if (e != "missing x-width header" && e != "missing x-height header" && e != "expected raw image bytes" &&
        e != "image size mismatch")
      broken("an unknown refusal");
  }

  if (auto target = kv::editor::target_path_of(headers)) {
    (void)kv::editor::has_image_extension(*target);
    std::string named = kv::editor::with_default_extension(*target, "png");
    if (!named.starts_with(*target)) broken("the extension rule changed the chosen path");
  }
  return 0;
}
