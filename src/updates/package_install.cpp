#include "updates/package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include "core/os_error.h"

extern char** environ;

namespace kv::updates {

namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ReadDeleter>;
using ArchiveWriter = std::unique_ptr<archive, WriteDeleter>;

Result<ArchiveReader> open_reader(std::string_view bytes) {
  ArchiveReader a(archive_read_new());
  if (!a) return fail("the package could not be read: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(std::string("the package is not a gzip tar archive: ") + archive_error_string(a.get()));
  return a;
}

// An archive path split into its parts, "." and empty parts dropped.
Result<std::vector<std::string>> parts_of(std::string_view name) {
  if (name.starts_with('/')) return fail("the package holds an absolute path: " + std::string(name));
  std::vector<std::string> parts;
  while (!name.empty()) {
    auto slash = name.find('/');
    auto part = name.substr(0, slash);
    if (part == "..") return fail("the package holds a path that leaves its folder: " + std::string(name));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  if (parts.empty()) return fail("the package holds an entry without a name");
  return parts;
}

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
    if (links.contains(path_key(at, at.size()))) return false;  // walking through a link
    if (part == "..") {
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
  for (std::size_t n = 1; n < parts.size(); ++n)
    if (links.contains(path_key(parts, n))) return true;
  return false;
}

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

std::string joined(const fs::path& into, const char* archive_path) {
  auto parts = parts_of(archive_path);
  fs::path p = into;
  for (auto& part : *parts) p /= part;
  return p.string();
}

}  // namespace

Result<std::string> check_package(std::string_view bytes) {
  auto reader = open_reader(bytes);
  if (!reader) return fail(reader.error());
  std::vector<Header> headers;
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(reader->get(), &e)) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname(e);
    if (!raw) return fail("the package holds an entry without a name");
    auto parts = parts_of(raw);
    if (!parts) return fail(parts.error());
    Header h{raw, std::move(*parts), unsigned(archive_entry_filetype(e)), {}, {}};
    if (const char* t = archive_entry_symlink(e)) h.symlink = t;
    if (const char* t = archive_entry_hardlink(e)) h.hardlink = t;
    headers.push_back(std::move(h));
  }
  if (rc != ARCHIVE_EOF) return fail(std::string("the package is damaged: ") + archive_error_string(reader->get()));
  if (headers.empty()) return fail("the package is empty");
  if (auto ok = check_entries(headers); !ok) return fail(ok.error());
  return headers.front().parts[0];
}

Result<fs::path> unpack_package(std::string_view bytes, const fs::path& into) {
  auto top = check_package(bytes);
  if (!top) return fail(top.error());

  auto reader = open_reader(bytes);
  if (!reader) return fail(reader.error());
  ArchiveWriter writer(archive_write_disk_new());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(reader->get(), &e)) == ARCHIVE_OK) {
    archive_entry_set_pathname(e, joined(into, archive_entry_pathname(e)).c_str());
    if (const char* hard = archive_entry_hardlink(e)) archive_entry_set_hardlink(e, joined(into, hard).c_str());
    // Plain permissions only: no set-id bits from a download.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    archive_entry_set_uid(e, getuid());
    archive_entry_set_gid(e, getgid());
    if (archive_write_header(writer.get(), e) != ARCHIVE_OK)
      return fail(std::string("the package could not be unpacked: ") + archive_error_string(writer.get()));
    const void* block;
    std::size_t size;
    la_int64_t offset;
    int r;
    while ((r = archive_read_data_block(reader->get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
        return fail(std::string("the package could not be unpacked: ") + archive_error_string(writer.get()));
    }
    if (r != ARCHIVE_EOF) return fail(std::string("the package is damaged: ") + archive_error_string(reader->get()));
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return fail(std::string("the package could not be unpacked: ") + archive_error_string(writer.get()));
  }
  if (rc != ARCHIVE_EOF) return fail(std::string("the package is damaged: ") + archive_error_string(reader->get()));
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return fail(std::string("the package could not be unpacked: ") + archive_error_string(writer.get()));

  fs::path folder = into / *top;
  struct stat st {};
  if (lstat((folder / "bin" / "korvendal").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return fail("the package holds no program at " + *top + "/bin/korvendal");
  return folder;
}

Result<fs::path> installed_folder(const fs::path& exe) {
  fs::path bin = exe.parent_path();
  fs::path folder = bin.parent_path();
  std::error_code ec;
  if (exe.filename() != "korvendal" || bin.filename() != "bin" || folder.empty() || folder == folder.root_path() ||
      !fs::is_regular_file(folder / "korvendal.desktop", ec))
    return fail(std::string(kNotInstalledText));
  return folder;
}

Status swap_folders(const fs::path& installed, const fs::path& fresh, int* error_number) {
  int scratch = 0;
  int& err = error_number ? *error_number : scratch;
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return {};
  err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return fail_os(err);

  // No exchange on this file system: two renames, undone if the second fails.
  fs::path aside = fresh.parent_path() / (fresh.filename().string() + ".previous");
  if (rename(installed.c_str(), aside.c_str()) != 0) return fail_os(err = errno);
  if (rename(fresh.c_str(), installed.c_str()) != 0) {
    err = errno;
    (void)rename(aside.c_str(), installed.c_str());
    return fail_os(err);
  }
  if (rename(aside.c_str(), fresh.c_str()) != 0) return {};  // the old folder stays aside; removed with its parent
  return {};
}

std::vector<std::string> elevated_replace_command(const std::string& runner, const fs::path& installed,
                                                  const fs::path& fresh) {
  // "$1" is the install folder, "$2" the new one; the old one is put back
  // when the new one cannot be moved in.
  static constexpr const char* kScript =
      "set -e\n"
      "old=\"$1.previous.$$\"\n"
      "mv -T -- \"$1\" \"$old\"\n"
      "if mv -T -- \"$2\" \"$1\"; then rm -rf -- \"$old\"; else mv -T -- \"$old\" \"$1\"; exit 1; fi\n";
  std::vector<std::string> argv;
  if (!runner.empty()) argv.push_back(runner);
  argv.insert(argv.end(), {"/bin/sh", "-c", kScript, "sh", installed.string(), fresh.string()});
  return argv;
}

Status run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (int err = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ); err != 0) return fail_os(err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return fail_os(errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(argv[0] + " did not finish the command");
  return {};
}

namespace {

bool permission_error(int err) {
  return err == EACCES || err == EPERM;
}

// A new temporary folder in `parent`, or the errno.
std::expected<fs::path, int> make_temp_folder(const fs::path& parent) {
  std::string pattern = (parent / ".korvendal-update-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return std::unexpected(errno);
  return fs::path(pattern);
}

Status elevated_install(std::string_view bytes, const fs::path& installed, const InstallOptions& options) {
  std::error_code ec;
  auto temp = make_temp_folder(fs::temp_directory_path(ec));
  if (!temp) return fail_os(temp.error());
  auto fresh = unpack_package(bytes, *temp);
  if (!fresh) {
    fs::remove_all(*temp, ec);
    return fail(fresh.error());
  }
  auto moved = run_command(elevated_replace_command(options.elevated_runner, installed, *fresh));
  fs::remove_all(*temp, ec);
  if (!moved) return fail(std::string(kMoveFailedText));
  return {};
}

}  // namespace

Status install_package(std::string_view bytes, const fs::path& installed, const InstallOptions& options) {
  std::error_code ec;
  fs::path parent = installed.parent_path();
  auto temp = make_temp_folder(parent);
  if (!temp) {
    if (permission_error(temp.error())) return elevated_install(bytes, installed, options);
    return fail_os(temp.error());
  }
  auto fresh = unpack_package(bytes, *temp);
  if (!fresh) {
    fs::remove_all(*temp, ec);
    return fail(fresh.error());
  }
  int err = 0;
  if (auto swapped = swap_folders(installed, *fresh, &err); !swapped) {
    fs::remove_all(*temp, ec);
    if (permission_error(err)) return elevated_install(bytes, installed, options);
    return fail(swapped.error());
  }
  fs::remove_all(*temp, ec);  // the old folder, now inside the temporary one
  (void)utimensat(AT_FDCWD, installed.c_str(), nullptr, 0);
  return {};
}

}  // namespace kv::updates
