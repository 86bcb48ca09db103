/*
 * Loads the settings from a file and saves them by replacing that file whole. Loading reports no
 * failure: when the text can't be read or decoded, the defaults take its place. Saving fills a
 * temporary file in the same folder, syncs it and renames it over the old one, so a reader finds
 * the old text or the new, and a failure up to the rename leaves the old file's content alone.
 */
#include "main/settings_file.h"

#include "core/os_error.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "main/settings_decoding.h"

namespace kv::app {

namespace fs = std::filesystem;

namespace {


// A missing file and a failed read both give nothing, but an empty file gives an empty text, which
// still goes to the decoder.
std::optional<std::string> read_whole_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with the mode 0777 under the process's mask; 0 or an errno. A
// plain file where a folder should be answers with the error of its mkdir.
int make_folders(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  int code = errno;
  // Parents are made only when one is missing. With just "a" there, "a/b/c" fails first, the inner
  // call makes "a/b", and then "c" is tried again.
  if (code == ENOENT) {
    fs::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
      if (int rc = make_folders(parent)) return rc;
      if (::mkdir(folder.c_str(), 0777) == 0) return 0;
      code = errno;
    }
  }
  // A folder that already exists, or that another process made meanwhile, counts as success.
  return is_folder(folder) ? 0 : code;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // write may take only part of the bytes; the next round goes on with the rest.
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
    // For "settings.json" in process 42 the first name is ".settings.json.tmp-42-0". The counter
    // keeps threads apart, and a name left by an earlier run only costs one more attempt.
    temp.replace_filename("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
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
  auto text = read_whole_file(path);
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
    if (int code = make_folders(folder)) return fail(os_error_text(code));

  std::string text = settings_to_file_text(settings);

  int code = 0;
  auto [fd, temp] = create_temporary_beside(path, code);
  if (!fd) return fail(os_error_text(code));

  // Keep the permissions the old file had.
  struct stat old {};
  // The rename brings the temporary file's mode along, so the old mode has to be set on it first.
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)::fchmod(fd.get(), old.st_mode & 07777);

  code = write_all(fd.get(), text);
  // Synced before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (code == 0 && ::fsync(fd.get()) != 0) code = errno;
  // Closes after a failure too, but the earlier error is the one reported.
  if (int err = fd.close(); err != 0 && code == 0) code = err;
  if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return fail(os_error_text(code));
  }
  // Syncing the folder makes the rename itself last through a crash.
  sync_folder(folder);
  return {};
}

}  // namespace kv::app
