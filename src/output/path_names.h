#pragma once
// Names taken from paths: the last component when it is a normal name. Trailing
// separators and "." components are ignored; "..", a root alone and an empty path
// have no name.
#include <optional>
#include <string>
#include <string_view>

namespace kv::output {

// The raw bytes of the last normal component, if there is one.
std::optional<std::string_view> last_path_name(std::string_view path);

// Everything before the last component, without the separators between: "/" for a
// file in the root, empty for a bare name.
std::string parent_path(std::string_view path);

// The last name as text (ill-formed UTF-8 becomes U+FFFD); empty when there is none.
std::string file_name_of(std::string_view path);

}  // namespace kv::output
