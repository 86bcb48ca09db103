/*
 * Builds the text of an autostart entry and reads back whether one is hidden. A command passes
 * through two layers of escaping: each argument is quoted for the Exec syntax, then the joined
 * line is escaped as a string value. The order matters, since the second layer must also double
 * the backslashes added by the first.
 */
#include "platform/desktop_entry.h"

namespace kv::platform {

namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string escape_string_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
  // An empty argument needs quotes too, or it would vanish from the command line.
  const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    if (quote && kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
    // Done with or without quotes: 50% becomes 50%%.
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string exec_value(std::string_view program, const std::vector<std::string>& arguments) {
  std::string line = quote_exec_argument(program);
  for (const auto& a : arguments) line += " " + quote_exec_argument(a);
  // An argument a$b is "a\$b" after quoting and "a\\$b" in the file.
  return escape_string_value(line);
}

std::string autostart_entry(std::string_view exec, std::string_view name) {
  // Both values go in unchanged, so exec must already be escaped.
  return "[Desktop Entry]\nType=Application\nName=" + std::string(name) + "\nExec=" + std::string(exec) +
         "\nX-GNOME-Autostart-enabled=true\n";
}

bool entry_is_hidden(std::string_view text) {
  bool in_main_group = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_main_group || eq == std::string_view::npos || line.starts_with('#')) continue;
    // The first Hidden key in the group decides; only the exact lower-case "true" counts.
    if (trim(line.substr(0, eq)) == "Hidden") return trim(line.substr(eq + 1)) == "true";
  }
  return false;
}

}  // namespace kv::platform
