#include "output/create_folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/os_error.h"
#include "output/link_target.h"
#include "output/path_names.h"

namespace kv::output {
namespace {

// 0 on success, else the errno of what is really in the way. mkdir only says
// that some entry has the name; following it tells a folder (fine) from a
// link loop, a link to nothing or a file.
int make_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err != EEXIST) return err;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

kv::Status create_folders(const std::string& path) {
  if (path.empty()) return {};
  if (has_nul(path)) return kv::fail(std::string(kNulInPathText));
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
