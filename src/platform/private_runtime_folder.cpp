/*
 * Picks a folder that belongs to this user alone and builds the socket path inside it. Candidates
 * are tried in a fixed order, and each must pass the same ownership and mode check before it is
 * returned. The runtime folder is only checked, while the other two are created when missing. The
 * reasons for refusal are gathered, so a total failure reports them together.
 */
#include "platform/private_runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"
#include "platform/user_folders.h"

namespace kv::platform {

Status check_private_folder(const std::string& path) {
  struct stat st {};
  // lstat does not follow a link, so a link at this path fails the folder test even when its
  // target would pass.
  if (lstat(path.c_str(), &st) != 0) return fail(last_os_error_text());
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return fail("the folder " + path + " is not private to this user");
  return {};
}

Result<std::string> make_private_folder(const std::string& path) {
  // Missing folders on the way are made as private as the last one.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    // For "/a/b/c" the loop makes "/a" and "/a/b", and the call after it makes the last folder.
    // The search starts at 1 to skip the leading slash.
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error_text());
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error_text());
  if (auto ok = check_private_folder(path); !ok) return fail(ok.error());
  return path;
}

Result<std::string> private_temp_folder(std::string_view temp_root) {
  const std::string path = std::string(temp_root) + "/korvendal-" + std::to_string(geteuid());
  // EEXIST says only that something has the name, perhaps a file or another user's folder, so the
  // check below has to follow in either case.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error_text());
  if (auto ok = check_private_folder(path); !ok) return fail(ok.error());
  return path;
}

RuntimeFolderPlaces runtime_folder_places() {
  RuntimeFolderPlaces places{folder_variable("XDG_RUNTIME_DIR").value_or(""), "/tmp", ""};
  // Without a cache folder the fallback stays empty, which private_runtime_folder takes as no
  // third place to try.
  if (auto cache = xdg_base_folder(XdgBase::Cache)) places.own_fallback = (*cache / "korvendal/run").string();
  return places;
}

Result<std::string> private_runtime_folder(const RuntimeFolderPlaces& places) {
  std::string why;
  if (!places.runtime_dir.empty()) {
    auto ok = check_private_folder(places.runtime_dir);
    if (ok) return places.runtime_dir;
    // Kept as a prefix for the later errors; it is dropped if another place works.
    why = ok.error() + "; ";
  }
  auto temp = private_temp_folder(places.temp_root);
  if (temp) return temp;
  why += temp.error();
  if (places.own_fallback.empty()) return fail(why);
  auto own = make_private_folder(places.own_fallback);
  if (own) return own;
  return fail(why + "; " + own.error());
}

Result<std::string> private_runtime_folder() {
  return private_runtime_folder(runtime_folder_places());
}

Result<std::string> single_instance_socket_location(std::string_view socket_name) {
  auto folder = private_runtime_folder();
  if (!folder) return fail(folder.error());
  // Only the path is built here; no socket is created.
  return *folder + "/" + std::string(socket_name);
}

}  // namespace kv::platform
