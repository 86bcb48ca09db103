// The update manifest's reader on any body: it never crashes; a release it
// offers is newer than the running version, and is read the same with white
// space after the body but refused with a NUL and more text after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updates/manifest.h"

namespace {

using namespace kv;
using namespace kv::updates;

Result<std::optional<UpdateRecord>> read(std::string_view body) {
  static const SemVer running = *SemVer::parse("0.3.1");
  static const UpdateSource source{"https://h/korvendal/latest.json", "key", {}};
  return read_manifest_response(200, body, running, source);
}

bool same(const UpdateRecord& a, const UpdateRecord& b) {
  const auto day = [](const UpdateRecord& r) { return r.pub_date ? r.pub_date->text() : std::string("-"); };
  return a.version == b.version && a.notes == b.notes && day(a) == day(b) && a.url == b.url &&
         a.signature == b.signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto r = read(body);
  if (!r || !*r) return 0;
  const UpdateRecord& offered = **r;
  static const SemVer running = *SemVer::parse("0.3.1");
  auto version = SemVer::parse(offered.version);
  if (!version || !(*version > running)) std::abort();

  auto spaced = read(body + " \t\r\n");
  if (!spaced || !*spaced || !same(**spaced, offered)) std::abort();
  if (read(body + std::string("\0{}", 3))) std::abort();
  return 0;
}
