#pragma once
// The text of an XDG autostart entry, written and read.
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// One argument of an Exec key: double-quoted when it holds a reserved
// character, with "%" doubled for the field codes.
std::string quote_exec_argument(std::string_view argument);

// The Exec value as it goes into the file (quoted arguments, then the
// escapes of a string value).
std::string exec_value(std::string_view program, const std::vector<std::string>& arguments);

// The whole entry that starts `exec` (an exec_value) at login.
std::string autostart_entry(std::string_view exec, std::string_view name);

// Whether the "[Desktop Entry]" group says Hidden=true.
bool entry_is_hidden(std::string_view entry_text);

}  // namespace kv::platform
