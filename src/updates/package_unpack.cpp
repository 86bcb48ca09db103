// Checking and unpacking an update package, the half of an install that
// reads the archive; swapping the result in is package_install.cpp's.
#include "updates/package_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/os_error.h"
#include "core/owned_ptr.h"
#include "core/unique_fd.h"

namespace kv::updates {

namespace fs = std::filesystem;

namespace {

using ArchiveReader = OwnedPtr<archive, archive_read_free>;
using ArchiveWriter = OwnedPtr<archive, archive_write_free>;

// libarchive leaves the text unset for some failures.
std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

// Called by check_package and again by unpack_package, since a libarchive reader only moves
// forward. The reader points into `bytes` instead of copying them, so they must outlive it. With
// only gzip and tar enabled, other formats libarchive knows, such as zip, are refused.
Result<ArchiveReader> open_reader(std::string_view bytes) {
  ArchiveReader a(archive_read_new());
  if (!a) return fail("the package could not be read: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(std::string("the package is not a gzip tar archive: ") + error_of(a.get()));
  return a;
}

// An archive path split into its parts, "." and empty parts dropped.
Result<std::vector<std::string>> parts_of(std::string_view name) {
  const std::string whole(name);
  if (name.starts_with('/')) return fail("the package holds an absolute path: " + whole);
  std::vector<std::string> parts;
  // "./app//bin/" gives {"app", "bin"}: the ".", the empty part between the two slashes and the
  // nothing after the last one are dropped. ".." is refused and not resolved, so later steps never
  // meet it.
  while (!name.empty()) {
    auto slash = name.find('/');
    auto part = name.substr(0, slash);
    if (part == "..") return fail("the package holds a path that leaves its folder: " + whole);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  if (parts.empty()) return fail("the package holds an entry without a name");
  return parts;
}

// The first `n` parts joined again: {"app", "lib", "x"} with n = 2 gives "app/lib". As parts_of
// has dropped "." and empty parts, two spellings of one path give the same key in the set of
// links. `n` must not exceed parts.size().
std::string path_key(const std::vector<std::string>& parts, std::size_t n) {
  std::string key;
  for (std::size_t i = 0; i < n; ++i) key += (i ? "/" : "") + parts[i];
  return key;
}

// Whether a relative link target, seen from `dir` (parts from the top folder
// down), stays inside the top folder without passing through another link.
bool link_stays_inside(const std::vector<std::string>& dir, std::string_view target,
                       const std::set<std::string>& links) {
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string> at = dir;
  while (!target.empty()) {
    auto slash = target.find('/');
    auto part = target.substr(0, slash);
    // Tested before each step, so a link may point at another link but not on past it: after a
    // link, the kernel takes ".." from where that link leads, and counting parts here would give
    // another folder.
    if (links.contains(path_key(at, at.size()))) return false;  // walking through a link
    if (part == "..") {
      // From {"app", "lib"}, "../bin/x" goes by {"app"} to {"app", "bin", "x"} and passes;
      // "../../x" is already at {"app"} when its second ".." comes and is refused.
      if (at.size() <= 1) return false;  // would leave the top folder
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

struct Header {
  std::string name;
  std::vector<std::string> parts;
  unsigned type = 0;
  std::optional<std::string> symlink, hardlink;
};

// No entry is written through a link: everything below the top folder is
// then a real folder, so checking paths by their text is enough.
bool through_link(const std::vector<std::string>& parts, const std::set<std::string>& links) {
  // Only the folders above the entry count: for {"app", "lib", "x"} the keys "app" and "app/lib"
  // are looked up. The entry itself may be a link.
  for (std::size_t n = 1; n < parts.size(); ++n)
    if (links.contains(path_key(parts, n))) return true;
  return false;
}

// Links are gathered from the whole archive first, as an entry may come before the link its path
// runs through. `headers` must not be empty, which check_package tests before the call.
Status check_entries(const std::vector<Header>& headers) {
  std::set<std::string> links;
  for (const auto& h : headers)
    if (h.type == AE_IFLNK && !h.hardlink) links.insert(path_key(h.parts, h.parts.size()));
  const std::string& top = headers.front().parts[0];
  for (const auto& h : headers) {
    if (h.parts[0] != top) return fail("the package holds more than one top folder: " + top + " and " + h.parts[0]);
    if (h.parts.size() == 1 && h.type != AE_IFDIR)
      return fail("the package holds a file outside its folder: " + h.name);
    if (through_link(h.parts, links)) return fail("the package holds a link pointing out of its folder: " + h.name);
    if (h.hardlink) {
      // A hard link's target is a path from the archive's root, unlike a symbolic link's, so it
      // meets the same tests as an entry. It may not be a symbolic link either: a second name in
      // another folder would resolve that link's relative target from there.
      auto target = parts_of(*h.hardlink);
      if (!target) return fail(target.error());
      if ((*target)[0] != top || target->size() < 2 || through_link(*target, links) ||
          links.contains(path_key(*target, target->size())))
        return fail("the package holds a hard link pointing out of its folder: " + h.name);
      continue;
    }
    switch (h.type) {
      case AE_IFREG:
      case AE_IFDIR:
        break;
      case AE_IFLNK: {
        std::vector<std::string> dir(h.parts.begin(), h.parts.end() - 1);
        if (!h.symlink || !link_stays_inside(dir, *h.symlink, links))
          return fail("the package holds a link pointing out of its folder: " + h.name);
        break;
      }
      default:
        return fail("the package holds a device or special file: " + h.name);
    }
  }
  return {};
}

// Puts an archive path below `into`: "./app/bin/" under /tmp/new becomes /tmp/new/app/bin. The
// result of parts_of is used untested, so this is only for paths check_package has already
// accepted.
std::string joined(const fs::path& into, const char* archive_path) {
  auto parts = parts_of(archive_path);
  fs::path p = into;
  for (auto& part : *parts) p /= part;
  return p.string();
}

}  // namespace

Result<std::string> check_package(std::string_view bytes, const UnpackLimits& limits) {
  auto reader = open_reader(bytes);
  if (!reader) return fail(reader.error());
  std::vector<Header> headers;
  std::uint64_t unpacked = 0;
  archive_entry* e = nullptr;
  int rc;
  // Bounded by the headers alone, before any data is read: a sparse file
  // counts at its whole size.
  while ((rc = archive_read_next_header(reader->get(), &e)) == ARCHIVE_OK) {
    if (headers.size() >= limits.max_entries)
      return fail("the package holds more than " + std::to_string(limits.max_entries) + " entries");
    // A hard link brings no data of its own, and a size of zero or less is left out before the
    // cast to unsigned. The total is compared after each entry, so with the default limit it
    // cannot wrap round.
    if (archive_entry_filetype(e) == AE_IFREG && !archive_entry_hardlink(e) && archive_entry_size(e) > 0)
      unpacked += std::uint64_t(archive_entry_size(e));
    if (unpacked > limits.max_bytes)
      return fail("the package unpacks to more than " + std::to_string(limits.max_bytes >> 20) + " MiB");
    const char* raw = archive_entry_pathname(e);
    if (!raw) return fail("the package holds an entry without a name");
    auto parts = parts_of(raw);
    if (!parts) return fail(parts.error());
    Header h{raw, std::move(*parts), unsigned(archive_entry_filetype(e)), {}, {}};
    if (const char* t = archive_entry_symlink(e)) h.symlink = t;
    if (const char* t = archive_entry_hardlink(e)) h.hardlink = t;
    headers.push_back(std::move(h));
  }
  // The loop stops at anything but ARCHIVE_OK, so a mere libarchive warning counts as damage too.
  if (rc != ARCHIVE_EOF) return fail(std::string("the package is damaged: ") + error_of(reader->get()));
  if (headers.empty()) return fail("the package is empty");
  if (auto ok = check_entries(headers); !ok) return fail(ok.error());
  return headers.front().parts[0];
}

namespace {

// Installed files: 0755 or 0644 by the owner's execute bit, folders 0755.
mode_t installed_mode(mode_t mode) {
  // By example, 04755 becomes 0755, 0666 becomes 0644 and 0500 becomes 0755. `mode` must carry the
  // file type bits, or a folder is treated as a file.
  if (S_ISDIR(mode)) return 0755;
  return (mode & S_IXUSR) ? 0755 : 0644;
}

// O_NOFOLLOW makes the open fail on a link instead of changing and flushing what it leads to. A
// read-only descriptor is enough for fchmod and fsync, and folders cannot be opened for writing.
// The mode is set before the fsync so that the flush takes it along.
Status sync_one(const fs::path& path, const StepCallback& on_step) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail("the package could not be unpacked: " + last_os_error_text());
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return fail_os(errno);
  if ((st.st_mode & 07777) != installed_mode(st.st_mode) && fchmod(fd.get(), installed_mode(st.st_mode)) != 0)
    return fail("the package could not be unpacked: " + last_os_error_text());
  if (fsync(fd.get()) != 0) return fail("the package could not be written to disk: " + last_os_error_text());
  if (on_step) on_step("sync", path);
  return {};
}

// Every file and folder of the unpacked tree gets its installed mode and is
// flushed, folders after what they hold, and then the folder holding it.
Status settle_tree(const fs::path& folder, const StepCallback& on_step) {
  // The walk lists a folder before what it holds, so going backwards later flushes inner folders
  // first: {app, app/bin, app/bin/x} goes x, bin, app.
  std::vector<fs::path> folders{folder};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto type = it->symlink_status(ec).type();
    if (type == fs::file_type::directory) {
      folders.push_back(it->path());
    } else if (type == fs::file_type::regular) {
      if (auto ok = sync_one(it->path(), on_step); !ok) return ok;
    }
  }
  if (ec) return fail("the package could not be unpacked: " + ec.message());
  for (auto f = folders.rbegin(); f != folders.rend(); ++f)
    if (auto ok = sync_one(*f, on_step); !ok) return ok;
  return sync_one(folder.parent_path(), on_step);
}

}  // namespace

Result<fs::path> unpack_package(std::string_view bytes, const fs::path& into, const UnpackLimits& limits,
                                const StepCallback& on_step) {
  // The second reader goes over the same bytes, so the loop below meets just the entries that
  // passed the check. A failure from there on leaves what was written so far in `into`.
  auto top = check_package(bytes, limits);
  if (!top) return fail(top.error());

  auto reader = open_reader(bytes);
  if (!reader) return fail(reader.error());
  ArchiveWriter writer(archive_write_disk_new());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(reader->get(), &e)) == ARCHIVE_OK) {
    std::string path = joined(into, archive_entry_pathname(e));
    archive_entry_set_pathname(e, path.c_str());
    // A hard link's target must move below `into` as well, or it would be looked up from the
    // working folder.
    if (const char* hard = archive_entry_hardlink(e)) archive_entry_set_hardlink(e, joined(into, hard).c_str());
    // No set-id, sticky or group- or world-writable bits from a download.
    if (archive_entry_filetype(e) != AE_IFLNK) archive_entry_set_perm(e, installed_mode(archive_entry_mode(e)));
    archive_entry_set_uid(e, getuid());
    archive_entry_set_gid(e, getgid());
    const la_int64_t size = archive_entry_size(e);
    if (archive_write_header(writer.get(), e) != ARCHIVE_OK)
      return fail(std::string("the package could not be unpacked: ") + error_of(writer.get()));
    const void* block;
    std::size_t length;
    la_int64_t offset;
    int r;
    // Blocks carry their offset, so the holes of a sparse file keep their place. The test
    // subtracts because adding offset and length could overflow: with size 10, a block of 4 at
    // offset 8 is refused, as only 2 remain.
    while ((r = archive_read_data_block(reader->get(), &block, &length, &offset)) == ARCHIVE_OK) {
      // Never past the size its header gave, which the check bounded.
      if (offset < 0 || la_int64_t(length) > size - offset)
        return fail("the package is damaged: an entry holds more than its size: " + path);
      if (archive_write_data_block(writer.get(), block, length, offset) != ARCHIVE_OK)
        return fail(std::string("the package could not be unpacked: ") + error_of(writer.get()));
    }
    if (r != ARCHIVE_EOF) return fail(std::string("the package is damaged: ") + error_of(reader->get()));
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return fail(std::string("the package could not be unpacked: ") + error_of(writer.get()));
    if (on_step) on_step("unpack", path);
  }
  if (rc != ARCHIVE_EOF) return fail(std::string("the package is damaged: ") + error_of(reader->get()));
  // libarchive puts off some folder modes and times until the close, so it must come before
  // settle_tree, whose modes it could otherwise undo.
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return fail(std::string("the package could not be unpacked: ") + error_of(writer.get()));

  fs::path folder = into / *top;
  struct stat st {};
  // lstat, so that a link in the program's place does not count as the program. The modes are
  // already the installed ones, and the execute bit here is the one the archive gave the owner.
  if (lstat((folder / "bin" / "korvendal").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return fail("the package holds no program at " + *top + "/bin/korvendal");
  if (auto settled = settle_tree(folder, on_step); !settled) return fail(settled.error());
  return folder;
}

}  // namespace kv::updates
