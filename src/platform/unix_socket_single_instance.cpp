#include "platform/unix_socket_single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "platform/instance_message.h"
#include "core/os_error.h"

namespace kv::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerTimeout = std::chrono::seconds(5);   // a later launch waiting for the acknowledgement
constexpr auto kMessageTimeout = std::chrono::seconds(2);  // the listener waiting for a message
constexpr char kAcknowledgement = 1;
constexpr int kAttempts = 3;

Result<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("the single-instance socket path is too long: " + path);
  path.copy(addr.sun_path, path.size());
  return addr;
}

// Waits until `fd` is readable; false on timeout, or when `stop` (if given) became readable first.
bool wait_readable(int fd, Clock::time_point deadline, int stop = -1) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int n = poll(fds, stop >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (stop >= 0 && fds[1].revents != 0)) return false;
    return true;
  }
}

// Reads exactly size bytes before the deadline.
bool read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline, int stop = -1) {
  for (std::size_t done = 0; done < size;) {
    if (!wait_readable(fd, deadline, stop)) return false;
    const ssize_t n = read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool send_all(int fd, std::string_view data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

UniqueFd stream_socket() {
  return UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// Held for the connect-or-listen decision and for the removal of the socket.
Result<UniqueFd> lock_beside(const std::string& path) {
  UniqueFd fd(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(last_os_error_text());
  while (flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail(last_os_error_text());
  return fd;
}

Result<LaunchRole> hand_over(int fd, const std::vector<std::string>& args, const std::string& cwd) {
  auto frame = encode_instance_message({args, cwd});
  if (!frame) return fail(frame.error());
  if (!send_all(fd, *frame)) return fail(last_os_error_text());
  char answer = 0;
  if (!read_exact(fd, &answer, 1, Clock::now() + kAnswerTimeout) || answer != kAcknowledgement)
    return fail("the running instance did not answer");
  return LaunchRole::AnotherInstanceRunning;
}

}  // namespace

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && size == sizeof cred && cred.uid == geteuid();
}

UnixSocketSingleInstance::UnixSocketSingleInstance(std::string socket_path, SecondInstanceCallback on_second_instance)
    : path_(std::move(socket_path)), on_second_instance_(std::move(on_second_instance)) {}

UnixSocketSingleInstance::~UnixSocketSingleInstance() {
  if (!thread_.joinable()) return;
  const char stop = 1;
  (void)!write(wake_write_.get(), &stop, 1);
  thread_.join();
  // Remove the socket only while it is still ours, under the lock.
  auto lock = lock_beside(path_);
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == socket_device_ && st.st_ino == socket_inode_)
    unlink(path_.c_str());
  listener_.reset();
}

Result<LaunchRole> UnixSocketSingleInstance::acquire(const std::vector<std::string>& args, const std::string& cwd) {
  if (thread_.joinable()) return LaunchRole::FirstInstance;
  auto addr = address_of(path_);
  if (!addr) return fail(addr.error());
  auto lock = lock_beside(path_);
  if (!lock) return fail(lock.error());

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    UniqueFd client = stream_socket();
    if (!client) return fail(last_os_error_text());
    if (connect(client.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      lock->reset();
      return hand_over(client.get(), args, cwd);
    }
    if (errno == ECONNREFUSED) {
      unlink(path_.c_str());  // left by an instance that is gone
    } else if (errno != ENOENT) {
      return fail(last_os_error_text());
    }
    const int error = listen_here(*addr);
    if (error == 0) return LaunchRole::FirstInstance;
    if (error != EADDRINUSE) return fail(os_error_text(error));
    // Another launch bound it first: talk to that one.
  }
  return fail("could neither reach the running instance nor listen at " + path_);
}

int UnixSocketSingleInstance::listen_here(const sockaddr_un& addr) {
  UniqueFd fd = stream_socket();
  if (!fd || bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
  struct stat st {};
  int pipe_fds[2];
  if (chmod(path_.c_str(), 0600) != 0 || lstat(path_.c_str(), &st) != 0 || listen(fd.get(), 8) != 0 ||
      pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int error = errno;
    unlink(path_.c_str());
    return error;
  }
  wake_read_.reset(pipe_fds[0]);
  wake_write_.reset(pipe_fds[1]);
  socket_device_ = st.st_dev;
  socket_inode_ = st.st_ino;
  listener_ = std::move(fd);
  thread_ = std::thread([this] { listen_loop(); });
  return 0;
}

void UnixSocketSingleInstance::listen_loop() {
  pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
  while (true) {
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) serve(std::move(client));
  }
}

void UnixSocketSingleInstance::serve(UniqueFd client) {
  if (!peer_is_same_user(client.get())) return;  // closed unanswered
  const auto deadline = Clock::now() + kMessageTimeout;
  std::array<unsigned char, kInstanceHeaderSize> header{};
  if (!read_exact(client.get(), reinterpret_cast<char*>(header.data()), header.size(), deadline, wake_read_.get()))
    return;
  auto size = instance_payload_length(header);
  if (!size) return;
  std::string payload(*size, '\0');
  if (!read_exact(client.get(), payload.data(), payload.size(), deadline, wake_read_.get())) return;
  auto message = decode_instance_payload(payload);
  if (!message) return;
  send_all(client.get(), std::string_view(&kAcknowledgement, 1));
  client.reset();
  if (on_second_instance_) on_second_instance_(std::move(message->args), std::move(message->cwd));
}

}  // namespace kv::platform
