#include "platform/launcher.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/os_error.h"

extern char** environ;

namespace kv::platform {

Status launch_xdg_open(const std::string& target) {
  std::string argument = target;
  char program[] = "xdg-open";
  char* argv[] = {program, argument.data(), nullptr};
  pid_t pid;
  if (int err = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ); err != 0) return fail_os(err);
  // Not waited for here; a detached thread reaps it so that no zombie stays behind.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    ::waitpid(pid, nullptr, WNOHANG);  // without a thread, reap it if it is already gone
  }
  return {};
}

}  // namespace kv::platform
