#include "state/settings_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "core/os_error.h"
#include "core/unique_fd.h"
#include "output/create_folders.h"
#include "output/link_target.h"
#include "state/settings_decoding.h"

namespace kv::app {

namespace fs = std::filesystem;

namespace {

// Far above any real settings file; a bigger one is not ours.
constexpr off_t kMaxSettingsFileBytes = 1 << 20;

// The text of a small regular file. Anything else (a device, a FIFO, a
// folder, a huge file) is not read at all: the open never blocks and
// nothing is read past the cap.
std::optional<std::string> read_settings_text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSettingsFileBytes) return std::nullopt;
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kMaxSettingsFileBytes)) return std::nullopt;  // grew while read
  }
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
  return load_settings(settings_file_path());
}

Settings load_settings(const fs::path& path, const UserEnvironment& env) {
  remove_stale_temporaries(path);
  auto text = read_settings_text(path);
  if (!text) return default_settings(env);
  auto decoded = decode_settings_text(*text, default_settings(env));
  if (!decoded) return default_settings(env);
  return normalize_settings(std::move(*decoded), env);
}

Status write_settings_file(const Settings& settings) {
  return write_settings_file(settings_file_path(), settings);
}

Status write_settings_file(const fs::path& path, const Settings& settings) {
  fs::path folder = path.parent_path();
  if (!folder.empty())
    if (auto made = output::create_folders(folder.string()); !made) return made;

  auto target = resolve_target(path);
  if (!target) return fail(target.error());
  struct stat old {};
  const bool replacing = ::stat(target->c_str(), &old) == 0;
  if (replacing && !S_ISREG(old.st_mode)) return fail(target->string() + " is not a regular file");
  if (replacing && !may_write(*target, old)) return fail(os_error_text(EACCES));

  std::string text = settings_to_file_text(settings);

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

}  // namespace kv::app
