// The settings file's reader on any bytes: it never crashes, and a record it
// accepts survives being written in the file form and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/settings.h"
#include "state/settings_decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::state;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Settings defaults{};
  auto decoded = decode_settings_text(text, defaults);
  if (!decoded) return 0;
  auto again = decode_settings_text(settings_to_file_text(*decoded), Settings{});
  if (!again || *again != *decoded) std::abort();
  return 0;
}
