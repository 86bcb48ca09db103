#pragma once
// Where a write to a path really lands, and paths the system cannot take.
#include <string>
#include <string_view>

#include "core/result.h"

namespace kv::output {

// The system would cut a path at a NUL and act on another name.
inline constexpr std::string_view kNulInPathText = "the path contains a NUL character";
inline bool has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// `path` with the symbolic links of its last component followed (a relative
// link from the link's folder), so a write replaces the link's target rather
// than the link. A link to nothing gives the name it points at; a loop gives
// the system's text for it.
kv::Result<std::string> resolve_final_links(const std::string& path);

}  // namespace kv::output
