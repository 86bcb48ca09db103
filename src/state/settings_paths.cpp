/*
 * Works out two locations from the user's environment: the settings file below the XDG config
 * folder, and the default folder for saved pictures. For the second it reads user-dirs.dirs line
 * by line and passes a matching value through a small shell-word reader; without a usable value it
 * falls back to Pictures in the home folder, then to the current folder. Nothing is created here
 * and no result is kept, so each call for the pictures folder reads that file again.
 */
#include "state/settings_paths.h"

#include <cctype>
#include <fstream>
#include <string_view>

#include "core/utf8_text.h"

namespace kv::state {

namespace fs = std::filesystem;

namespace {

// One shell word as `sh` reads it when it sources user-dirs.dirs: double
// quotes with backslash escapes, single quotes literally, and $HOME / ${HOME}
// expanded outside single quotes. Other variables are left as written.
std::string shell_word(std::string_view s, const std::string& home) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        out += c;
    } else if (c == '\\' && i + 1 < s.size()) {
      // Within double quotes a backslash escapes only these four characters and otherwise stays:
      // "a\b" gives a\b, while a\b without quotes gives ab. A backslash that ends the text is
      // kept.
      char next = s[i + 1];
      if (quote != '"' || next == '"' || next == '\\' || next == '$' || next == '`') {
        out += next;
        ++i;
      } else {
        out += c;
      }
    } else if (c == '$' && s.substr(i).starts_with("${HOME}")) {
      out += home;
      // Six of the seven characters of ${HOME}; the loop's own step passes the last.
      i += 6;
    } else if (c == '$' && s.substr(i).starts_with("$HOME") &&
               (i + 5 == s.size() || !(std::isalnum(static_cast<unsigned char>(s[i + 5])) || s[i + 5] == '_'))) {
      // The name must end here: $HOMEDIR is another variable and stays as written.
      out += home;
      i += 4;
    } else if (c == '"') {
      quote = quote == '"' ? 0 : '"';
    } else if (c == '\'' && quote == 0) {
      quote = '\'';
    } else if (quote == 0 && (c == ' ' || c == '\t' || c == ';')) {
      break;
    } else {
      out += c;
    }
  }
  return out;
}

// XDG_PICTURES_DIR from {config}/user-dirs.dirs: the last assignment wins; a
// value that is empty or not absolute counts as none.
std::optional<fs::path> user_dirs_pictures(const UserEnvironment& env) {
  auto config = platform::xdg_base_folder(platform::XdgBase::Config, env);
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  auto home = platform::home_folder(env);
  std::string home_text = home ? home->string() : std::string();
  static constexpr std::string_view kKey = "XDG_PICTURES_DIR=";
  std::optional<std::string> value;
  for (std::string line; std::getline(in, line);) {
    // Only leading blanks are skipped, so a line that starts with # does not match.
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.starts_with(kKey)) value = shell_word(rest.substr(kKey.size()), home_text);
  }
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

}  // namespace

fs::path settings_file_path(const UserEnvironment& env) {
  fs::path base = platform::xdg_base_folder(platform::XdgBase::Config, env).value_or(fs::path("."));
  return base / "Korvendal" / "settings.json";
}

std::string default_save_dir(const UserEnvironment& env) {
  fs::path pictures;
  if (auto xdg = user_dirs_pictures(env)) {
    pictures = *xdg;
  } else if (auto home = platform::home_folder(env)) {
    pictures = *home / "Pictures";
  } else {
    pictures = ".";
  }
  return to_utf8_lossy((pictures / "Korvendal").string());
}

}  // namespace kv::state
