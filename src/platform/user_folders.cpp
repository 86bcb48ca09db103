/*
 * Finds the user's home and XDG folders by trying sources in order and taking the first absolute
 * path. Environment values and the password database's answer both pass through absolute(), so an
 * unusable one moves the search on to the next source. Nothing found is kept, so a changed
 * variable counts from the next call.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kv::platform {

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
    // sysconf gives -1 when the system names no limit, and the buffer then starts at 16384 bytes.
    // Each ERANGE doubles it, reaching 1048576 after six rounds; ERANGE at that size ends as no
    // home folder.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
      passwd entry{};
      passwd* found = nullptr;
      int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
      if (rc == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      // A user id without an entry gives rc 0 and a null found, so both are checked.
      if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
      // Copied because pw_dir points into buffer, which is freed on return.
      return std::string(found->pw_dir);
    }
  }
};

std::optional<std::string> absolute(std::optional<std::string> value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

}  // namespace

const UserEnvironment& system_environment() {
  static const SystemEnvironment env;
  return env;
}

std::optional<std::string> folder_variable(const char* name, const UserEnvironment& env) {
  return absolute(env.variable(name));
}

std::optional<fs::path> home_folder(const UserEnvironment& env) {
  if (auto home = folder_variable("HOME", env)) return fs::path(*home);
  if (auto home = absolute(env.account_home())) return fs::path(*home);
  return std::nullopt;
}

std::optional<fs::path> xdg_base_folder(XdgBase base, const UserEnvironment& env) {
  const char* variable = base == XdgBase::Config  ? "XDG_CONFIG_HOME"
                         : base == XdgBase::Cache ? "XDG_CACHE_HOME"
                                                  : "XDG_DATA_HOME";
  if (auto set = folder_variable(variable, env)) return fs::path(*set);
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  return base == XdgBase::Config  ? *home / ".config"
         : base == XdgBase::Cache ? *home / ".cache"
                                  : *home / ".local/share";
}

}  // namespace kv::platform
