/*
 * Splits paths purely as text, without asking the file system, so links and missing files make no
 * difference.
 */
#include "output/path_names.h"

#include "core/utf8_text.h"

namespace kv::output {

// Takes components off the end until one decides: "a/b/." drops ".", then gives "b". The result
// points into the caller's characters, which must outlive it.
std::optional<std::string_view> last_path_name(std::string_view path) {
  while (!path.empty()) {
    std::size_t slash = path.find_last_of('/');
    std::string_view part = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    return part;
  }
  return std::nullopt;
}

std::string parent_path(std::string_view path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return {};
  std::size_t slash = path.rfind('/', end);
  if (slash == std::string_view::npos) return {};
  // Skips a run of separators: "a//b/" gives "a", while "/b" finds nothing before the slash and
  // gives "/".
  std::size_t parent_end = path.find_last_not_of('/', slash);
  return parent_end == std::string_view::npos ? std::string("/") : std::string(path.substr(0, parent_end + 1));
}

std::string file_name_of(std::string_view path) {
  auto name = last_path_name(path);
  return name ? to_utf8_lossy(*name) : std::string{};
}

}  // namespace kv::output
