#include "platform/private_runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/app_context.h"
#include "core/os_error.h"

namespace kv::platform {

Status check_private_folder(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return fail(last_os_error_text());
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return fail("the folder " + path + " is not private to this user");
  return {};
}

Result<std::string> private_temp_folder(std::string_view temp_root) {
  const std::string path = std::string(temp_root) + "/korvendal-" + std::to_string(geteuid());
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error_text());
  if (auto ok = check_private_folder(path); !ok) return fail(ok.error());
  return path;
}

Result<std::string> private_runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return private_temp_folder("/tmp");
  if (auto ok = check_private_folder(runtime); !ok) return fail(ok.error());
  return std::string(runtime);
}

Result<std::string> single_instance_socket_location(std::string_view identifier) {
  auto folder = private_runtime_folder();
  if (!folder) return fail(folder.error());
  const std::string configured = config::single_instance_socket_path(identifier);
  return *folder + configured.substr(configured.rfind('/'));
}

}  // namespace kv::platform
