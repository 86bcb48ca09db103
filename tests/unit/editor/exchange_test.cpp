// Reading images and paths out of the editor's raw requests.
#include <gtest/gtest.h>

#include "editor/image_exchange.h"

namespace kv::editor {
namespace {

// Folds a result into one string, the number or the error text, so a table row can state either
// outcome in a single column.
std::string outcome(const Result<std::uint32_t>& r) {
  return r ? std::to_string(*r) : r.error();
}

// A malformed value is reported with the same text as an absent header, so callers cannot tell the
// two apart. Leading zeros and one plus are accepted, but blanks are not trimmed. 4294967295 is
// the largest 32-bit value; 4294967296 must be refused, because wrapping would turn it into 0.
TEST(HeaderU32, DecimalWithAnOptionalPlusAndNothingElse) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {"800", "800"},
      {"+800", "800"},
      {"0800", "800"},
      {"0", "0"},
      {"4294967295", "4294967295"},
      {"800 ", "missing x-width header"},
      {" 800", "missing x-width header"},
      {"8 00", "missing x-width header"},
      {"8\t00", "missing x-width header"},
      {"-1", "missing x-width header"},
      {"+", "missing x-width header"},
      {"-", "missing x-width header"},
      {"++8", "missing x-width header"},
      {"4294967296", "missing x-width header"},
      {"99999999999999999999999", "missing x-width header"},
      {"", "missing x-width header"},
      {"8\x01", "missing x-width header"},
      {"8\xc3\xa9", "missing x-width header"},
      {std::nullopt, "missing x-width header"},
  };
  for (const auto& c : cases) {
    // Another header is present in every row, so the lookup must go by name and cannot merely test
    // for an empty set.
    Headers h{{"x-height", "5"}};
    if (c.value) h["x-width"] = *c.value;
    EXPECT_EQ(outcome(header_u32(h, "x-width")), c.expected) << (c.value ? *c.value : "(absent)");
  }
  // Names compare in any case; the text names the header as asked.
  EXPECT_EQ(outcome(header_u32({{"x-width", "7"}}, "X-Width")), "7");
  EXPECT_EQ(outcome(header_u32({}, "X-Width")), "missing X-Width header");
}

// Rows with several faults pin the order of the checks: width, height, kind of body, then size.
// With no headers and a JSON body, the width is what gets reported.
TEST(ImageFromRequest, ChecksHeadersThenBodyKindThenSize) {
  const std::vector<unsigned char> body_2x3(2 * 3 * 4, 9);
  // Holds 1,917,600 bytes, while 800 x 600 at four bytes a pixel needs 1,920,000.
  const std::vector<unsigned char> short_body(799 * 600 * 4);
  struct Case {
    const char* name;
    Headers headers;
    // Null stands for an empty body. The row with both sides at 2147483648 relies on it: 2^31 *
    // 2^31 * 4 is 2^64, which wraps to 0 in 64-bit arithmetic and would then match zero bytes.
    const std::vector<unsigned char>* body;
    bool raw;
    std::string expected;
  } cases[] = {
      {"both headers missing, JSON body", {}, &body_2x3, false, "missing x-width header"},
      {"width missing, JSON body", {{"x-height", "3"}}, &body_2x3, false, "missing x-width header"},
      {"height malformed", {{"x-width", "2"}, {"x-height", "3 "}}, &body_2x3, true, "missing x-height header"},
      {"JSON arguments", {{"x-width", "2"}, {"x-height", "3"}}, &body_2x3, false, "expected raw image bytes"},
      {"zero width", {{"x-width", "0"}, {"x-height", "3"}}, &body_2x3, true, "image size mismatch"},
      {"one row short", {{"x-width", "800"}, {"x-height", "600"}}, &short_body, true, "image size mismatch"},
      {"product past 32 bits",
       {{"x-width", "2147483648"}, {"x-height", "2147483648"}},
       nullptr,
       true,
       "image size mismatch"},
      {"exact", {{"x-width", "2"}, {"x-height", "3"}}, &body_2x3, true, "2x3"},
  };
  const std::vector<unsigned char> empty;
  for (const auto& c : cases) {
    auto r = image_from_request(c.body ? *c.body : empty, c.raw, c.headers);
    EXPECT_EQ(r ? std::to_string(r->width) + "x" + std::to_string(r->height) : r.error(), c.expected) << c.name;
    if (r) {
      EXPECT_EQ(r->pixels, *c.body);
    }
  }
}

// Broken escapes such as %zz stay as written, a plus stays a plus, and a byte that is not UTF-8
// becomes U+FFFD. An empty header is still a path, whereas a raw control character makes the
// header count as missing.
TEST(SaveAsPath, DecodedThenCheckedForAnImageExtension) {
  struct Case {
    std::optional<std::string> x_path;
    std::string decoded;  // or the error
    bool image_extension;
  } cases[] = {
      {"%2FUsers%2Fme%2Fshot.PNG", "/Users/me/shot.PNG", true},
      {"%2Ftmp%2Fa%zz.png", "/tmp/a%zz.png", true},
      {"%2Ftmp%2Fshot.png%4", "/tmp/shot.png%4", false},
      {"%2ftmp%2fshot.jpeg%2F", "/tmp/shot.jpeg/", true},
      {"/tmp/a+b.JPG", "/tmp/a+b.JPG", true},
      {"/tmp/%C3%A9t%C3%A9.jpg", "/tmp/\u00e9t\u00e9.jpg", true},
      {"/tmp/%FF.png", "/tmp/\ufffd.png", true},
      {"/tmp/notes.txt", "/tmp/notes.txt", false},
      {"/tmp/.png", "/tmp/.png", false},
      {"/tmp/shot.", "/tmp/shot.", false},
      {"/tmp/..", "/tmp/..", false},
      {"/tmp/shot", "/tmp/shot", false},
      {"/", "/", false},
      {"", "", false},
      {"/tmp/shot\x7f.png", "missing x-path header", false},
      {std::nullopt, "missing x-path header", false},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.x_path) h["x-path"] = *c.x_path;
    auto path = target_path_of(h);
    EXPECT_EQ(path ? *path : path.error(), c.decoded) << (c.x_path ? *c.x_path : "(absent)");
    // The extension is judged on the decoded path, so shot.png%4 fails while shot.jpeg%2F passes
    // despite its trailing slash.
    if (path) {
      EXPECT_EQ(has_image_extension(*path), c.image_extension) << *path;
    }
  }
}

// A leading dot does not start an extension, so .hidden gains .jpg. A trailing dot does count as
// one, so "shot." is left alone, and the dot in the folder me.d is ignored.
TEST(PickedPath, GetsTheFormatsExtensionOnlyWhenItHasNone) {
  struct Case {
    std::string chosen, expected;
  } cases[] = {
      {"/home/me/shot", "/home/me/shot.jpg"},       {"/home/me/shot.png", "/home/me/shot.png"},
      {"/home/me/.hidden", "/home/me/.hidden.jpg"}, {"/home/me/shot.", "/home/me/shot."},
      {"/home/me.d/shot", "/home/me.d/shot.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_default_extension(c.chosen, "jpg"), c.expected);
}

}  // namespace
}  // namespace kv::editor
