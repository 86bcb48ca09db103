// The package walker on any bytes (a tar, gzip-compressed or not): it never
// crashes, and whatever it accepts, once unpacked into a folder of its own,
// has put nothing outside that folder: no other entry beside it, no link that
// resolves out of it, no hard link shared with a file elsewhere.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "updates/package_install.h"

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& path, const fs::path& folder) {
  auto rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// Where `path` leads once every link on the way is followed, dangling ones
// included; nothing when the links go round in a loop.
std::optional<fs::path> resolve(const fs::path& path) {
  std::vector<fs::path> todo(path.begin(), path.end());
  std::reverse(todo.begin(), todo.end());
  fs::path at = "/";
  for (int hops = 0; !todo.empty();) {
    fs::path part = todo.back();
    todo.pop_back();
    if (part == "/" || part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    fs::path next = at / part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(next, ec))) {
      if (++hops > 40) return std::nullopt;
      fs::path target = fs::read_symlink(next, ec);
      if (target.is_absolute()) at = "/";
      std::vector<fs::path> parts(target.begin(), target.end());
      for (auto p = parts.rbegin(); p != parts.rend(); ++p) todo.push_back(*p);
      continue;
    }
    at = next;
  }
  return at;
}

void check_unpacked(const fs::path& jail, const fs::path& folder) {
  for (auto& e : fs::directory_iterator(jail))
    if (e.path().filename() != "into") std::abort();  // written beside the folder
  std::map<ino_t, nlink_t> seen;
  const fs::path real_folder = *resolve(folder);
  for (auto& e : fs::recursive_directory_iterator(jail / "into")) {
    if (!inside(e.path(), folder)) std::abort();  // a second top folder
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0) std::abort();
    if (S_ISLNK(st.st_mode)) {
      auto target = resolve(e.path());  // a loop of links inside the folder leads nowhere else
      if (target && !inside(*target, real_folder) && *target != real_folder) std::abort();
    } else if (S_ISREG(st.st_mode)) {
      ++seen[st.st_ino];
      if (st.st_mode & 07022) std::abort();  // set-id, sticky or writable by others
    } else if (!S_ISDIR(st.st_mode)) {
      std::abort();  // a device, fifo or socket
    } else if (st.st_mode & 07022) {
      std::abort();
    }
  }
  // Every hard link of an unpacked file is inside the folder.
  for (auto& e : fs::recursive_directory_iterator(jail / "into")) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink != seen[st.st_ino]) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Small bounds keep each run short; the bound checks are walked all the same.
  const kv::updates::UnpackLimits limits{1u << 20, 200};
  auto top = kv::updates::check_package(bytes, limits);
  if (!top) return 0;

  // A folder on a memory file system: flushing is free there.
  static const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "kv-walker-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 0;
  const fs::path jail = pattern;
  fs::create_directory(jail / "into");
  // Refused part-way or not, nothing may have landed outside the folder.
  auto folder = kv::updates::unpack_package(bytes, jail / "into", limits);
  if (folder && *folder != jail / "into" / *top) std::abort();
  check_unpacked(jail, jail / "into" / *top);
  std::error_code ec;
  fs::remove_all(jail, ec);
  return 0;
}
