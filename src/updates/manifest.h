#pragma once
// The update manifest: read strictly, the platform entry chosen, and the
// release compared with the running version.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/semver.h"
#include "updates/update_record.h"

namespace kv::updates {

// This build's platform keys, in lookup order: operating system and
// architecture with the bundle kind, then without.
inline constexpr std::string_view kPlatformKeys[] = {"linux-x86_64-folder", "linux-x86_64"};

// An RFC 3339 timestamp with its offset; the day as written, never converted.
Result<PubDate> parse_pub_date(std::string_view text);

// A manifest response. 204 and versions not above `running` mean nothing
// newer; other statuses outside 2xx and bodies that are no valid manifest fail.
Result<std::optional<UpdateRecord>> read_manifest_response(long status, std::string_view body, const SemVer& running,
                                                           const UpdateSource& source,
                                                           std::span<const std::string_view> keys = kPlatformKeys);

// Release notes worth showing: absent when empty or only white space.
std::optional<std::string> meaningful_notes(std::optional<std::string> notes);

// Whether the text has a character that is not Unicode white space.
bool has_visible_text(std::string_view utf8);

}  // namespace kv::updates
