#include "platform/unix_socket_single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <variant>

#include "core/os_error.h"
#include "platform/instance_message.h"

namespace kv::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerTimeout = std::chrono::seconds(5);   // a later launch waiting for the acknowledgement
constexpr auto kMessageTimeout = std::chrono::seconds(2);  // the listener waiting for one client's message
constexpr auto kRetryPause = std::chrono::milliseconds(20);
constexpr auto kLockTimeout = std::chrono::seconds(5);  // another launch holding the lock beside the socket
constexpr auto kLockPause = std::chrono::milliseconds(5);
constexpr std::size_t kMaxClients = 64;  // served at once; the oldest makes room for a newcomer
constexpr char kAcknowledgement = 1;
constexpr int kAttempts = 3;

const std::string kNoAnswer = "Korvendal is already running but does not answer; not starting a second instance";

Result<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("the single-instance socket path is too long: " + path);
  path.copy(addr.sun_path, path.size());
  return addr;
}

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits for `events` on `fd`; false on timeout.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const int left = millis_until(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

UniqueFd stream_socket() {
  return UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// Held for the connect-or-listen decision and for the removal of the socket,
// each a moment's work. A holder that keeps it longer is stuck (stopped
// between binding and listening, say), and waiting for it would hang this
// launch for good.
Result<UniqueFd> lock_beside(const std::string& path) {
  const std::string lock = path + ".lock";
  UniqueFd fd(open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(last_os_error_text());
  const auto deadline = Clock::now() + kLockTimeout;
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(last_os_error_text());
    if (Clock::now() >= deadline)
      return fail("the lock " + lock + " has been held for " + std::to_string(kLockTimeout.count()) +
                  " s: another Korvendal instance seems stuck; not starting a second instance");
    std::this_thread::sleep_for(kLockPause);
  }
  return fd;
}

// A connection to a listener whose queue is full (it is stopped, or swamped)
// is tried again until the deadline.
Result<UniqueFd> connect_until(const sockaddr_un& addr, Clock::time_point deadline) {
  while (true) {
    UniqueFd fd = stream_socket();
    if (!fd) return fail(last_os_error_text());
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EAGAIN && errno != EINTR) return fail(last_os_error_text());
    if (Clock::now() + kRetryPause >= deadline) return fail(kNoAnswer);
    std::this_thread::sleep_for(kRetryPause);
  }
}

bool send_until(int fd, std::string_view data, Clock::time_point deadline) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// `fd` is connected, or (when it is not valid) the listener's queue was full.
Result<LaunchRole> hand_over(UniqueFd fd, const sockaddr_un& addr, const std::vector<std::string>& args,
                             const std::string& cwd) {
  const auto deadline = Clock::now() + kAnswerTimeout;
  auto frame = encode_instance_message({args, cwd});
  if (!frame) return fail(frame.error());
  if (!fd) {
    auto connected = connect_until(addr, deadline);
    if (!connected) return fail(connected.error());
    fd = std::move(*connected);
  }
  if (!send_until(fd.get(), *frame, deadline)) return fail(kNoAnswer);
  while (true) {
    if (!wait_for(fd.get(), POLLIN, deadline)) return fail(kNoAnswer);
    char answer = 0;
    const ssize_t n = read(fd.get(), &answer, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n != 1 || answer != kAcknowledgement) return fail(kNoAnswer);
    return LaunchRole::AnotherInstanceRunning;
  }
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
  // Remove the socket only while it is still ours, under the lock. Without
  // the lock it stays: the next launch finds nobody listening and replaces it.
  struct stat st {};
  if (auto lock = lock_beside(path_);
      lock && lstat(path_.c_str(), &st) == 0 && st.st_dev == socket_device_ && st.st_ino == socket_inode_)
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
      return hand_over(std::move(client), *addr, args, cwd);
    }
    if (errno == EAGAIN) {  // someone listens, with a full queue
      lock->reset();
      return hand_over(UniqueFd(), *addr, args, cwd);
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
  if (chmod(path_.c_str(), 0600) != 0 || lstat(path_.c_str(), &st) != 0 || listen(fd.get(), SOMAXCONN) != 0 ||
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

namespace {

// One later launch being heard: its bytes so far, and how long it may take.
struct Client {
  UniqueFd fd;
  Clock::time_point deadline;
  std::string bytes;
  std::size_t wanted = kInstanceHeaderSize;  // the header, then header and payload
};

// Reads what `c` has sent. A message once complete is answered and returned;
// false when the client is to be dropped, true to keep listening to it.
std::variant<bool, InstanceMessage> read_client(Client& c) {
  while (c.bytes.size() < c.wanted) {
    char buffer[4096];
    const ssize_t n = read(c.fd.get(), buffer, std::min(sizeof buffer, c.wanted - c.bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    c.bytes.append(buffer, static_cast<std::size_t>(n));
    if (c.bytes.size() == kInstanceHeaderSize && c.wanted == kInstanceHeaderSize) {
      std::array<unsigned char, kInstanceHeaderSize> header{};
      std::memcpy(header.data(), c.bytes.data(), header.size());
      auto size = instance_payload_length(header);
      if (!size) return false;
      c.wanted += *size;
    }
  }
  auto message = decode_instance_payload(std::string_view(c.bytes).substr(kInstanceHeaderSize));
  if (!message) return false;
  if (send(c.fd.get(), &kAcknowledgement, 1, MSG_NOSIGNAL) != 1) return false;
  return std::move(*message);
}

}  // namespace

// Every client is heard at once, each within its own time, so that clients
// that connect and say nothing delay no later launch.
void UnixSocketSingleInstance::listen_loop() {
  std::deque<Client> clients;
  std::vector<pollfd> fds;
  while (true) {
    const auto now = Clock::now();
    std::erase_if(clients, [now](const Client& c) { return c.deadline <= now; });
    fds.assign({{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}});
    auto next = now + std::chrono::hours(1);
    for (const Client& c : clients) {
      fds.push_back({c.fd.get(), POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    const int n = poll(fds.data(), fds.size(), clients.empty() ? -1 : std::max(1, millis_until(next)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;

    std::vector<InstanceMessage> heard;
    for (std::size_t i = 0, count = clients.size(); i < count; ++i) {
      if (fds[i + 2].revents == 0) continue;
      auto outcome = read_client(clients[i]);
      if (auto* message = std::get_if<InstanceMessage>(&outcome)) {
        heard.push_back(std::move(*message));
        clients[i].fd.reset();
      } else if (!std::get<bool>(outcome)) {
        clients[i].fd.reset();
      }
    }
    std::erase_if(clients, [](const Client& c) { return !c.fd; });

    if (fds[0].revents != 0) {
      while (true) {
        UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) break;
        if (!peer_is_same_user(client.get())) continue;  // closed unanswered
        if (clients.size() >= kMaxClients) clients.pop_front();
        clients.push_back({std::move(client), Clock::now() + kMessageTimeout, {}});
      }
    }
    if (on_second_instance_)
      for (auto& m : heard) on_second_instance_(std::move(m.args), std::move(m.cwd));
  }
}

}  // namespace kv::platform
