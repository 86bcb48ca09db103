#include "output/create_folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/os_error.h"
#include "output/path_names.h"

namespace kv::output {
namespace {

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 on success, else the errno of the failed mkdir.
int make_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  return is_folder(path) ? 0 : err;
}

}  // namespace

kv::Status create_folders(const std::string& path) {
  if (path.empty()) return {};
  int err = make_folder(path);
  if (err == ENOENT) {
    std::string parent = parent_path(path);
    if (!parent.empty()) {
      if (auto made = create_folders(parent); !made) return made;
    }
    err = make_folder(path);
  }
  if (err != 0) return fail_os(err);
  return {};
}

}  // namespace kv::output
