#pragma once
// The single-instance guard over a Unix domain socket. The first launch binds
// the socket (mode 0600) and listens on a thread of its own, accepting only
// peers of its own user and hearing all of them at once, each for at most 2 s;
// a later launch connects, sends its arguments and working folder and waits
// up to 5 s for a one-byte acknowledgement. A running instance that does not
// answer is an error, never a reason to run a second one. A socket left by a
// crashed instance is replaced. A lock file beside the socket
// ("{socket}.lock") makes the connect-or-listen decision one at a time, so
// two launches at once cannot both become the first; a launch that cannot
// have it within 5 s fails, and a quit then leaves the socket in place.
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/unique_fd.h"
#include "platform/single_instance.h"

namespace kv::platform {

class UnixSocketSingleInstance final : public SingleInstanceGuard {
 public:
  // `socket_path` should lie in a private folder (single_instance_socket_location).
  UnixSocketSingleInstance(std::string socket_path, SecondInstanceCallback on_second_instance);
  // Stops the listener thread and removes the socket file.
  ~UnixSocketSingleInstance() override;
  UnixSocketSingleInstance(const UnixSocketSingleInstance&) = delete;
  UnixSocketSingleInstance& operator=(const UnixSocketSingleInstance&) = delete;

  Result<LaunchRole> acquire(const std::vector<std::string>& args, const std::string& cwd) override;

 private:
  int listen_here(const sockaddr_un& addr);  // 0, or the errno of the failed step
  void listen_loop();

  std::string path_;
  SecondInstanceCallback on_second_instance_;
  UniqueFd listener_;
  UniqueFd wake_read_, wake_write_;  // a byte here ends the listener thread
  dev_t socket_device_ = 0;
  ino_t socket_inode_ = 0;
  std::thread thread_;
};

// Whether the peer of a connected Unix socket runs as this user.
bool peer_is_same_user(int fd);

}  // namespace kv::platform
