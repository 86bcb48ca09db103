/*
 * Follows the last component of a path link by link, with lstat and readlink, until it meets
 * something that is not a link or a name that does not exist yet.
 */
#include "output/link_target.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"
#include "output/path_names.h"

namespace kv::output {

namespace {
constexpr int kMaxLinkHops = 40;  // as the kernel's own limit
}

kv::Result<std::string> resolve_final_links(const std::string& path) {
  if (has_nul(path)) return kv::fail(std::string(kNulInPathText));
  std::string current = path;
  // Up to 40 links are followed, as the last pass only checks where the 40th led; a 41st ends in
  // ELOOP.
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return fail_os(errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return fail_os(errno);
    // readlink adds no terminator and returns the length, so the zero padding is cut here.
    target.resize(static_cast<std::size_t>(n));
    if (target.empty() || target.front() == '/') {
      current = target;
    } else {
      std::string folder = parent_path(current);
      // For a link /a/b holding "c" this gives /a/c; a root folder already ends in its slash.
      current = folder.empty() ? target : (folder.back() == '/' ? folder : folder + "/") + target;
    }
  }
  return fail_os(ELOOP);
}

}  // namespace kv::output
