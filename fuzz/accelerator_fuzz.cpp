// The accelerator parser on any text: it never crashes, and an accelerator it
// accepts is written as one text that parses back to the same accelerator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/accelerator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::platform;
  auto parsed = parse_accelerator(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const std::string text = to_text(*parsed);
  auto again = parse_accelerator(text);
  if (!again || *again != *parsed || to_text(*again) != text) std::abort();
  return 0;
}
