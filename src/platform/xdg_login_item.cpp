/*
 * Turns launch at login on and off by writing, removing and reading one desktop entry file. Each
 * of the three operations begins with entry_path(), so they agree on the file, and none remembers
 * its state: what is on disk is the answer. Enabling makes the folder first, then swaps in a
 * finished temporary file, so a reader sees the old entry or the new one, not half of one.
 */
#include "platform/xdg_login_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/os_error.h"
#include "core/unique_fd.h"
#include "platform/desktop_entry.h"
#include "platform/user_folders.h"

namespace kv::platform {

namespace {

constexpr const char* kProductName = "Korvendal";

Result<std::string> config_home() {
  if (auto config = xdg_base_folder(XdgBase::Config)) return config->string();
  return fail("no home folder to keep the login item in");
}

// mkdir -p, private to the user for the folders it creates.
Status make_folders(const std::string& path) {
  // The search starts at 1 to skip the root slash. "/home/a/.config" makes "/home", "/home/a" and
  // then, when find gives npos, the whole path.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error_text());
    if (slash == std::string::npos) break;
  }
  // EEXIST also comes back when a plain file has the name, so the finished path is checked to be a
  // folder.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fail(last_os_error_text());
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  return {};
}

Status write_all(int fd, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error_text());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes `path` whole or leaves it as it was.
Status replace_file(const std::string& path, const std::string& data) {
  // Kept in the same folder as path, since rename cannot cross file systems.
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return fail(last_os_error_text());
  Status written = write_all(fd.get(), data);
  // The data is flushed before the rename, so a crash does not leave the final name on a file
  // whose contents were never written.
  if (written && fsync(fd.get()) != 0) written = fail(last_os_error_text());
  // close stands first in the condition so that it runs even after a failed write, and release()
  // keeps fd from closing the same number again. The first error is the one reported.
  if (close(fd.release()) != 0 && written) written = fail(last_os_error_text());
  if (written && rename(temp.c_str(), path.c_str()) != 0) written = fail(last_os_error_text());
  if (!written) unlink(temp.c_str());
  return written;
}

}  // namespace

XdgLoginItem::XdgLoginItem(std::string identifier, std::string program, std::vector<std::string> arguments)
    : identifier_(std::move(identifier)), program_(std::move(program)), arguments_(std::move(arguments)) {}

Result<XdgLoginItem> XdgLoginItem::for_this_program(std::string identifier, std::vector<std::string> arguments) {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return fail(last_os_error_text());
  // readlink cuts a long path without an error and adds no terminator, so a full buffer counts as
  // cut: 4095 bytes is the longest path accepted.
  if (static_cast<std::size_t>(n) == path.size()) return fail(os_error_text(ENAMETOOLONG));
  path.resize(static_cast<std::size_t>(n));
  return XdgLoginItem(std::move(identifier), std::move(path), std::move(arguments));
}

Result<std::string> XdgLoginItem::entry_path() const {
  auto home = config_home();
  if (!home) return fail(home.error());
  return *home + "/autostart/" + identifier_ + ".desktop";
}

Status XdgLoginItem::enable() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  if (auto made = make_folders(path->substr(0, path->rfind('/'))); !made) return made;
  return replace_file(*path, autostart_entry(exec_value(program_, arguments_), kProductName));
}

Status XdgLoginItem::disable() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  if (unlink(path->c_str()) != 0 && errno != ENOENT) return fail(last_os_error_text());
  return {};
}

Result<bool> XdgLoginItem::is_enabled() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  UniqueFd fd(open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return false;
    return fail(last_os_error_text());
  }
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error_text());
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return !entry_is_hidden(text);
}

}  // namespace kv::platform
