#include "state/settings_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

namespace kv::app {

namespace fs = std::filesystem;

namespace {

class SystemEnvironment final : public UserEnvironment {
 public:
  std::optional<std::string> variable(const char* name) const override {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  }

  std::optional<std::string> account_home() const override {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
      passwd entry{};
      passwd* found = nullptr;
      int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
      if (rc == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
      return std::string(found->pw_dir);
    }
  }
};

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Text with every ill-formed UTF-8 subsequence replaced by one U+FFFD, each
// maximal invalid prefix counting once.
std::string lossy_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += in[i++];
      continue;
    }
    std::size_t extra = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
      extra = 1;
    else if (b == 0xE0)
      extra = 2, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEF)
      extra = 2, hi = (b == 0xED ? 0x9F : 0xBF);
    else if (b == 0xF0)
      extra = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3)
      extra = 3;
    else if (b == 0xF4)
      extra = 3, hi = 0x8F;
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < extra && j < in.size(); ++k, ++j) {
      auto c = static_cast<unsigned char>(in[j]);
      if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) break;
    }
    if (extra > 0 && j == i + 1 + extra) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = (extra > 0 && j > i + 1) ? j : i + 1;
  }
  return out;
}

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
      char next = s[i + 1];
      if (quote != '"' || next == '"' || next == '\\' || next == '$' || next == '`') {
        out += next;
        ++i;
      } else {
        out += c;
      }
    } else if (c == '$' && s.substr(i).starts_with("${HOME}")) {
      out += home;
      i += 6;
    } else if (c == '$' && s.substr(i).starts_with("$HOME") &&
               (i + 5 == s.size() || !(std::isalnum(static_cast<unsigned char>(s[i + 5])) || s[i + 5] == '_'))) {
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
  auto config = config_folder(env);
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  auto home = home_folder(env);
  std::string home_text = home ? home->string() : std::string();
  static constexpr std::string_view kKey = "XDG_PICTURES_DIR=";
  std::optional<std::string> value;
  for (std::string line; std::getline(in, line);) {
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.starts_with(kKey)) value = shell_word(rest.substr(kKey.size()), home_text);
  }
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

}  // namespace

const UserEnvironment& system_environment() {
  static const SystemEnvironment env;
  return env;
}

std::optional<fs::path> home_folder(const UserEnvironment& env) {
  if (auto home = non_empty(env.variable("HOME"))) return fs::path(*home);
  if (auto home = non_empty(env.account_home())) return fs::path(*home);
  return std::nullopt;
}

std::optional<fs::path> config_folder(const UserEnvironment& env) {
  // Relative values are invalid by the XDG base-directory rules.
  if (auto xdg = non_empty(env.variable("XDG_CONFIG_HOME")); xdg && xdg->front() == '/') return fs::path(*xdg);
  if (auto home = home_folder(env)) return *home / ".config";
  return std::nullopt;
}

fs::path settings_file_path(const UserEnvironment& env) {
  fs::path base = config_folder(env).value_or(fs::path("."));
  return base / "Korvendal" / "settings.json";
}

std::string default_save_dir(const UserEnvironment& env) {
  fs::path pictures;
  if (auto xdg = user_dirs_pictures(env)) {
    pictures = *xdg;
  } else if (auto home = home_folder(env)) {
    pictures = *home / "Pictures";
  } else {
    pictures = ".";
  }
  return lossy_utf8((pictures / "Korvendal").string());
}

}  // namespace kv::app
