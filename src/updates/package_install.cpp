// Installing an unpacked update package over the install folder: the swap,
// the leftovers of earlier installs, and the elevated step where this user
// may not replace the folder. Checking and unpacking are package_unpack.cpp's.
#include "updates/package_install.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "core/os_error.h"
#include "core/unique_fd.h"

extern char** environ;

namespace kv::updates {

namespace fs = std::filesystem;

Result<fs::path> installed_folder(const fs::path& exe) {
  fs::path bin = exe.parent_path();
  fs::path folder = bin.parent_path();
  std::error_code ec;
  if (exe.filename() != "korvendal" || bin.filename() != "bin" || folder.empty() || folder == folder.root_path() ||
      !fs::is_regular_file(folder / "korvendal.desktop", ec))
    return fail(std::string(kNotInstalledText));
  return folder;
}

Status swap_folders(const fs::path& installed, const fs::path& fresh, int* error_number, const SwapOptions& options) {
  int scratch = 0;
  int& err = error_number ? *error_number : scratch;
  if (!options.two_renames) {
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return {};
    err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return fail_os(err);
  }

  // No exchange on this file system: two renames, the first undone if the
  // second fails. A kill between them leaves the old folder aside and
  // nothing in its place, which the next start or install puts right.
  fs::path aside =
      options.aside.empty() ? fresh.parent_path() / (fresh.filename().string() + ".previous") : options.aside;
  if (rename(installed.c_str(), aside.c_str()) != 0) return fail_os(err = errno);
  if (options.on_step) options.on_step("between-renames", aside);
  if (rename(fresh.c_str(), installed.c_str()) != 0) {
    err = errno;
    (void)rename(aside.c_str(), installed.c_str());
    return fail_os(err);
  }
  return {};
}

namespace {

UniqueFd open_folder(const fs::path& path) {
  return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool permission_error(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

bool is_temp_name(const std::string& name) {
  return name.size() == kTempPrefix.size() + 6 && name.starts_with(kTempPrefix);
}

// The parent folder's lock orders making a temporary folder (shared, until
// the new folder holds its own lock) against a clean-up (exclusive), so a
// clean-up never sees a folder that is not yet locked. A lock someone else
// holds for long only delays: a clean-up then waits for the next time.
UniqueFd lock_parent(const fs::path& parent, int how) {
  UniqueFd fd = open_folder(parent);
  if (!fd) return fd;
  for (int tries = 0; flock(fd.get(), how | LOCK_NB) != 0; ++tries) {
    if (errno != EWOULDBLOCK || how == LOCK_EX || tries == 200) return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

// A temporary folder beside the install folder, held by this process (a
// lock on the folder itself) until it is removed or the process ends.
struct TempFolder {
  fs::path path;
  UniqueFd held;
  TempFolder() = default;
  TempFolder(TempFolder&& o) noexcept : path(std::exchange(o.path, {})), held(std::move(o.held)) {}
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

std::expected<TempFolder, int> make_temp_folder(const fs::path& parent) {
  UniqueFd parent_lock = lock_parent(parent, LOCK_SH);
  std::string pattern = (parent / kTempPrefix).string() + "XXXXXX";
  if (!mkdtemp(pattern.data())) return std::unexpected(errno);
  TempFolder temp;
  temp.path = pattern;
  temp.held = open_folder(temp.path);
  if (!temp.held || flock(temp.held.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(errno);
  std::error_code ec;
  fs::create_directory(temp.path / "new", ec);
  if (!ec) fs::create_directory(temp.path / "old", ec);
  if (ec) return std::unexpected(ec.value());
  return temp;
}

void sync_folder(const fs::path& folder) {
  if (UniqueFd fd = open_folder(folder)) (void)fsync(fd.get());
}

}  // namespace

void clean_up_beside(const fs::path& installed) {
  const fs::path parent = installed.parent_path();
  UniqueFd parent_lock = lock_parent(parent, LOCK_EX);
  if (!parent_lock) return;
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
    if (is_temp_name(it->path().filename().string()) && it->symlink_status(ec).type() == fs::file_type::directory)
      leftovers.push_back(it->path());
  for (const auto& temp : leftovers) {
    UniqueFd held = open_folder(temp);
    if (!held || flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live install's
    // An old folder set aside by the two renames, with nothing in its place.
    for (fs::directory_iterator it(temp / "old", ec), end; !ec && it != end; it.increment(ec)) {
      fs::path home = parent / it->path().filename();
      struct stat st {};
      if (lstat(home.c_str(), &st) != 0 && errno == ENOENT && installed_folder(it->path() / "bin" / "korvendal") &&
          rename(it->path().c_str(), home.c_str()) == 0)
        sync_folder(parent);
    }
    fs::remove_all(temp, ec);
  }
}

void tidy_after_start(const fs::path& exe) {
  auto folder = installed_folder(exe);
  if (!folder) return;
  fs::path installed = *folder;
  // {parent}/.korvendal-update-XXXXXX/old/{name}: an old copy set aside.
  fs::path temp = folder->parent_path().parent_path();
  if (folder->parent_path().filename() == "old" && is_temp_name(temp.filename().string()))
    installed = temp.parent_path() / folder->filename();
  clean_up_beside(installed);
}

std::vector<std::string> elevated_install_command(const std::string& runner, const fs::path& installed,
                                                  const std::string& version, const std::string& signature) {
  std::vector<std::string> argv;
  if (!runner.empty()) argv.push_back(runner);
  argv.insert(argv.end(), {(installed / "bin" / "korvendal").string(), std::string(kInstallModeArgument), "/dev/stdin",
                           version, signature});
  return argv;
}

Status run_command(const std::vector<std::string>& argv, std::string_view input) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The input as sealed memory: whoever shares this user cannot change it
  // once it is handed over.
  UniqueFd in(memfd_create("korvendal-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!in) return fail_os(errno);
  for (std::size_t done = 0; done < input.size();) {
    ssize_t n = write(in.get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_os(errno);
    done += std::size_t(n);
  }
  if (fcntl(in.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0 ||
      lseek(in.get(), 0, SEEK_SET) != 0)
    return fail_os(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.get(), 0);
  pid_t pid = 0;
  int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail_os(err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return fail_os(errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(argv[0] + " did not finish the command");
  return {};
}

namespace {

// This user may not replace the folder: its owner's copy of the program does,
// from the package bytes, checked again, and nothing the user could change.
Status elevated_install(std::string_view bytes, const fs::path& installed, const InstallOptions& options) {
  auto done = run_command(
      elevated_install_command(options.elevated_runner, installed, options.version, options.signature), bytes);
  if (!done) return fail(std::string(kMoveFailedText));
  return {};
}

}  // namespace

Status install_package(std::string_view bytes, const fs::path& installed, const InstallOptions& options) {
  // Leftovers of earlier installs go first (an old folder without its place
  // is put back) and again once this one is over, whatever its outcome.
  clean_up_beside(installed);
  struct After {
    const fs::path& installed;
    ~After() { clean_up_beside(installed); }
  } after{installed};

  const fs::path parent = installed.parent_path();
  auto temp = make_temp_folder(parent);
  if (!temp) {
    if (permission_error(temp.error()) && options.may_elevate) return elevated_install(bytes, installed, options);
    return fail_os(temp.error());
  }
  auto fresh = unpack_package(bytes, temp->path / "new", options.limits, options.on_step);
  if (!fresh) return fail(fresh.error());
  if (options.on_step) options.on_step("swap", *fresh);
  int err = 0;
  SwapOptions swap{temp->path / "old" / installed.filename(), options.two_renames, options.on_step};
  if (auto swapped = swap_folders(installed, *fresh, &err, swap); !swapped) {
    if (permission_error(err) && options.may_elevate) {
      TempFolder gone = std::move(*temp);
      return elevated_install(bytes, installed, options);
    }
    return fail(swapped.error());
  }
  if (options.on_step) options.on_step("swapped", installed);
  sync_folder(parent);
  if (options.on_step) options.on_step("synced", parent);
  // The old folder goes with the temporary one.
  (void)utimensat(AT_FDCWD, installed.c_str(), nullptr, 0);
  return {};
}

}  // namespace kv::updates
