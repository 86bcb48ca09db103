#include "state/settings_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/os_error.h"
#include "core/unique_fd.h"
#include "core/utf8_text.h"
#include "output/create_folders.h"
#include "output/link_target.h"
#include "state/settings_decoding.h"

namespace kv::state {

namespace fs = std::filesystem;

namespace {

// What reading the settings file found.
struct FileRead {
  enum class Kind { Text, Absent, Unreadable, TooLarge } kind = Kind::Absent;
  std::string text;  // Text: the file's bytes; Unreadable: why
};

// The text of a small regular file. Anything else (a device, a FIFO, a
// folder, a huge file) is not read at all: the open never blocks and
// nothing is read past the cap.
FileRead read_settings_text(const fs::path& path) {
  using K = FileRead::Kind;
  constexpr auto limit = static_cast<off_t>(kMaxSettingsFileBytes);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return {K::Unreadable, os_error_text(errno)};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (st.st_size > limit) return {K::TooLarge, {}};
  FileRead read{K::Text, {}};
  read.text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {K::Unreadable, os_error_text(errno)};
    if (n == 0) return read;
    read.text.append(buffer, static_cast<std::size_t>(n));
    if (read.text.size() > kMaxSettingsFileBytes) return {K::TooLarge, {}};  // grew while read
  }
}

int write_all(int fd, std::string_view bytes);

// Kept copies of files that could not be used: a few, each left alone once made.
constexpr int kKeptCopies = 5;
// A copy bigger than this is not made: it would hold start-up for long.
constexpr off_t kMaxKeptBytes = off_t{64} << 20;

fs::path kept_copy_path(const fs::path& file, int n) {
  return fs::path(file.string() + ".bad-" + std::to_string(n));
}

// 0, or the error of reading `size` bytes at `at`; a file that ends early is EIO.
int read_whole(int fd, char* out, std::size_t size, off_t at) {
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    out += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return 0;
}

// Whether the regular file `path` holds the bytes of `source` (`size` long).
bool same_bytes(int source, off_t size, const fs::path& path) {
  UniqueFd other(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!other || ::fstat(other.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
  char a[16384], b[16384];
  for (off_t at = 0; at < size;) {
    auto n = static_cast<std::size_t>(std::min<off_t>(sizeof a, size - at));
    if (read_whole(source, a, n, at) != 0 || read_whole(other.get(), b, n, at) != 0 || std::memcmp(a, b, n) != 0)
      return false;
    at += static_cast<off_t>(n);
  }
  return true;
}

// The copy that holds the file's bytes now, made here or found from an
// earlier reading, or why there is none.
Result<fs::path> keep_copy(const fs::path& file) {
  UniqueFd source(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!source) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  if (st.st_size > kMaxKeptBytes) return fail("it is larger than 64 MiB");
  std::optional<fs::path> free;
  for (int n = 1; n <= kKeptCopies; ++n) {
    fs::path copy = kept_copy_path(file, n);
    struct stat kept {};
    if (::lstat(copy.c_str(), &kept) != 0) {
      if (!free && errno == ENOENT) free = copy;
      continue;
    }
    if (same_bytes(source.get(), st.st_size, copy)) return copy;
  }
  if (!free) return fail(std::to_string(kKeptCopies) + " copies are kept already");
  UniqueFd out(::open(free->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(os_error_text(errno));
  char buffer[16384];
  int code = 0;
  for (off_t at = 0; at < st.st_size && code == 0;) {
    auto n = static_cast<std::size_t>(std::min<off_t>(sizeof buffer, st.st_size - at));
    code = read_whole(source.get(), buffer, n, at);
    if (code == 0) code = write_all(out.get(), std::string_view(buffer, n));
    at += static_cast<off_t>(n);
  }
  // The copy must outlast the write that replaces the file.
  if (code == 0 && ::fsync(out.get()) != 0) code = errno;
  if (int err = out.close(); err != 0 && code == 0) code = err;
  if (code != 0) {
    ::unlink(free->c_str());
    return fail(os_error_text(code));
  }
  return *free;
}

// One line of the reader's text, without the library's tag.
std::string reason_of(std::string text) {
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return to_utf8_lossy(text);
}

void tell(const SettingsNotice& notice, const std::string& line) {
  if (notice)
    notice(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Keeps the bytes of a file that cannot be used, and tells of it.
void report_unusable(const fs::path& file, const std::string& reason, const SettingsNotice& notice) {
  std::string line = "settings: " + to_utf8_lossy(file.string()) + " could not be used (" + reason + "); ";
  if (auto kept = keep_copy(file))
    line += "its bytes are kept in " + to_utf8_lossy(kept->string());
  else
    line += "its bytes were not kept (" + kept.error() + ")";
  tell(notice, line + ", and the defaults are used");
}

// The file a write replaces: a linked settings file (a dotfiles folder) gets
// the write and stays a link.
Result<fs::path> resolve_target(const fs::path& path) {
  auto target = output::resolve_final_links(path.string());
  if (!target) return fail(target.error());
  return fs::path(*target);
}

std::string temporary_prefix(const fs::path& target) {
  return "." + target.filename().string() + ".tmp-";
}

// "{pid}-{n}" of a temporary name, or nothing when the name is not one of ours.
std::optional<pid_t> temporary_owner(std::string_view rest) {
  auto dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return std::nullopt;
  auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1)) || dash > 9) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
}

// Temporary files that a write killed half-way left behind. One whose
// writer still runs (a second launch starting beside the first) is kept.
void remove_stale_temporaries(const fs::path& settings_path) {
  auto target = resolve_target(settings_path);
  if (!target) return;
  const fs::path folder = target->parent_path().empty() ? fs::path(".") : target->parent_path();
  const std::string prefix = temporary_prefix(*target);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    auto owner = temporary_owner(std::string_view(name).substr(prefix.size()));
    if (!owner || *owner == ::getpid()) continue;
    if (::kill(*owner, 0) == 0 || errno == EPERM) continue;
    if (!it->is_symlink(ec) && it->is_regular_file(ec)) ::unlink(it->path().c_str());
  }
}

// Whether this user may change the file: its owner by the owner's write bit
// (a read-only file stays unchanged even for root), anyone else as the
// system would decide.
bool may_write(const fs::path& file, const struct stat& st) {
  if (st.st_uid == ::geteuid()) return (st.st_mode & S_IWUSR) != 0;
  return ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A new, exclusively created file beside `path`, so the rename stays on one
// file system.
std::pair<UniqueFd, fs::path> create_temporary_beside(const fs::path& path, int& code) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temp = path;
    temp.replace_filename(temporary_prefix(path) + std::to_string(::getpid()) + "-" +
                          std::to_string(counter.fetch_add(1)));
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) return {std::move(fd), temp};
    code = errno;
    if (code != EEXIST) break;
  }
  return {UniqueFd(-1), fs::path()};
}

void sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());  // the new file is in place either way
}

}  // namespace

Settings load_settings() {
  static std::mutex told_mutex;
  static std::string told;
  return load_settings(settings_file_path(), system_environment(), [](const std::string& line) {
    std::lock_guard lock(told_mutex);
    if (line == told) return;
    told = line;
    std::fprintf(stderr, "%s\n", line.c_str());
  });
}

Settings load_settings(const fs::path& path, const UserEnvironment& env, const SettingsNotice& notice) {
  using K = FileRead::Kind;
  remove_stale_temporaries(path);
  FileRead read = read_settings_text(path);
  switch (read.kind) {
    case K::Absent:
      return default_settings(env);
    case K::Unreadable:
      tell(notice, "settings: " + to_utf8_lossy(path.string()) + " could not be read (" + read.text +
                       "), and the defaults are used");
      return default_settings(env);
    case K::TooLarge:
      report_unusable(path, "it is larger than 1 MiB", notice);
      return default_settings(env);
    case K::Text:
      break;
  }
  auto decoded = decode_settings_text(read.text, default_settings(env));
  if (!decoded) {
    report_unusable(path, reason_of(decoded.error()), notice);
    return default_settings(env);
  }
  return normalize_settings(std::move(*decoded), env);
}

Status write_settings_file(const Settings& settings) {
  return write_settings_file(settings_file_path(), settings);
}

Status write_settings_file(const fs::path& path, const Settings& settings) {
  std::string text = settings_to_file_text(settings);
  if (text.size() > kMaxSettingsFileBytes) return fail(settings_too_large_text(text.size()));
  fs::path folder = path.parent_path();
  if (!folder.empty())
    if (auto made = output::create_folders(folder.string()); !made) return made;

  auto target = resolve_target(path);
  if (!target) return fail(target.error());
  struct stat old {};
  const bool replacing = ::stat(target->c_str(), &old) == 0;
  if (replacing && !S_ISREG(old.st_mode)) return fail(target->string() + " is not a regular file");
  if (replacing && !may_write(*target, old)) return fail(os_error_text(EACCES));

  int code = 0;
  auto [fd, temp] = create_temporary_beside(*target, code);
  if (!fd) return fail(os_error_text(code));

  // The old file's owner and permissions stay, but its owner can always read
  // it back: a file it cannot read would load as defaults next time.
  struct stat made {};
  if (replacing) {
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(fd.get(), old.st_uid, old.st_gid);
    (void)::fchmod(fd.get(), (old.st_mode & 07777) | S_IRUSR);
  } else if (::fstat(fd.get(), &made) == 0 && (made.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR)) {
    (void)::fchmod(fd.get(), (made.st_mode & 07777) | S_IRUSR | S_IWUSR);
  }

  code = write_all(fd.get(), text);
  if (code == 0 && ::fsync(fd.get()) != 0) code = errno;
  if (int err = fd.close(); err != 0 && code == 0) code = err;
  if (code == 0 && ::rename(temp.c_str(), target->c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return fail(os_error_text(code));
  }
  sync_folder(target->parent_path());
  return {};
}

}  // namespace kv::state
