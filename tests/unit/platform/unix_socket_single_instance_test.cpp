#include "platform/unix_socket_single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/instance_message.h"
#include "tests/unit/platform/temp_folder.h"

namespace kv::platform {
using test::TempFolder;
}

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the first instance heard, and on which thread.
struct Heard {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<InstanceMessage> messages;
  std::thread::id thread;

  SecondInstanceCallback callback() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex);
      messages.push_back({std::move(args), std::move(cwd)});
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return messages.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
};

UniqueFd connect_raw(const std::string& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  TempFolder temp;
  const std::string path = (temp.path() / "dev_korvendal_capture_si.sock").string();
  Heard heard;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsArgumentsAndFolderToTheFirst) {
  {
    UnixSocketSingleInstance first(path, heard.callback());
    ASSERT_EQ(first.acquire({"korvendal"}, "/"), LaunchRole::FirstInstance);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    UnixSocketSingleInstance second(path, nullptr);
    const std::vector<std::string> args = {"/usr/bin/korvendal", "--autostart", "two words", ""};
    auto role = second.acquire(args, "/home/u/work dir");
    ASSERT_TRUE(role) << role.error();
    EXPECT_EQ(*role, LaunchRole::AnotherInstanceRunning);
    ASSERT_TRUE(heard.wait_for(1));
    EXPECT_EQ(heard.messages[0], (InstanceMessage{args, "/home/u/work dir"}));
    EXPECT_NE(heard.thread, std::this_thread::get_id());
  }
  // The first instance took its socket along; the next launch is first again.
  EXPECT_FALSE(fs::exists(path));
  UnixSocketSingleInstance next(path, heard.callback());
  EXPECT_EQ(next.acquire({}, "/"), LaunchRole::FirstInstance);
}

TEST_F(SingleInstanceTest, WhatACrashedInstanceLeftIsReplaced) {
  {  // a socket bound and never removed, as a killed instance leaves it
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(fs::exists(path));
  UnixSocketSingleInstance first(path, heard.callback());
  ASSERT_EQ(first.acquire({}, "/"), LaunchRole::FirstInstance);
  UnixSocketSingleInstance second(path, nullptr);
  EXPECT_EQ(second.acquire({"x"}, "/"), LaunchRole::AnotherInstanceRunning);
  EXPECT_TRUE(heard.wait_for(1));
}

TEST_F(SingleInstanceTest, LaunchesAtTheSameMomentMakeExactlyOneFirst) {
  constexpr int kLaunches = 8;
  std::vector<std::unique_ptr<UnixSocketSingleInstance>> guards;
  for (int i = 0; i < kLaunches; ++i)
    guards.push_back(std::make_unique<UnixSocketSingleInstance>(path, heard.callback()));
  std::vector<Result<LaunchRole>> roles(kLaunches, fail("not run"));
  {
    std::vector<std::jthread> launches;
    for (int i = 0; i < kLaunches; ++i)
      launches.emplace_back([&, i] { roles[i] = guards[i]->acquire({std::to_string(i)}, "/"); });
  }
  int first = 0;
  for (const auto& r : roles) {
    ASSERT_TRUE(r) << r.error();
    first += *r == LaunchRole::FirstInstance;
  }
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(heard.wait_for(kLaunches - 1));
}

TEST_F(SingleInstanceTest, AnOversizedOrMalformedMessageGetsNoAnswer) {
  UnixSocketSingleInstance first(path, heard.callback());
  ASSERT_EQ(first.acquire({}, "/"), LaunchRole::FirstInstance);
  const std::string oversized("\x00\x01\x00\x01", 4);
  const std::string unterminated = std::string("\x00\x00\x00\x03", 4) + "/ab";
  for (const std::string& frame : {oversized, unterminated}) {
    UniqueFd client = connect_raw(path);
    ASSERT_TRUE(client);
    ASSERT_EQ(send(client.get(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    char answer = 0;
    EXPECT_EQ(read(client.get(), &answer, 1), 0);  // closed unanswered
  }
  EXPECT_EQ(heard.count(), 0u);
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  UnixSocketSingleInstance first(path, heard.callback());
  ASSERT_EQ(first.acquire({}, "/"), LaunchRole::FirstInstance);
  // Let the other user reach the socket, so only the credential check stands in its way.
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  const std::string frame = *encode_instance_message({{"intruder"}, "/"});

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // only plain system calls after fork
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
    (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char answer = 0;
    _exit(read(fd, &answer, 1) == 1 ? 1 : 0);  // closed, or reset with our message unread
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: could not change user";
  EXPECT_EQ(heard.count(), 0u);

  // The listener is still there for its own user.
  UnixSocketSingleInstance second(path, nullptr);
  EXPECT_EQ(second.acquire({"me"}, "/"), LaunchRole::AnotherInstanceRunning);
}

TEST_F(SingleInstanceTest, ClientsThatSayNothingDelayNoLaterLaunch) {
  UnixSocketSingleInstance first(path, heard.callback());
  ASSERT_EQ(first.acquire({}, "/"), LaunchRole::FirstInstance);
  // Idle peers, one of them with half a header: each would hold a one-at-a-time listener for its whole bound.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(connect_raw(path));
    ASSERT_TRUE(idle.back());
  }
  ASSERT_EQ(send(idle[0].get(), "\x00\x00", 2, MSG_NOSIGNAL), 2);

  const auto start = std::chrono::steady_clock::now();
  UnixSocketSingleInstance later(path, nullptr);
  auto role = later.acquire({"korvendal"}, "/");
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(*role, LaunchRole::AnotherInstanceRunning);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(heard.wait_for(1));

  // The idle peers are let go after their own bound, unanswered.
  char answer = 0;
  EXPECT_EQ(read(idle[1].get(), &answer, 1), 0);
}

// A listener that never accepts stands for a first instance that is stopped:
// the kernel still queues connections for it, until its queue is full.
TEST_F(SingleInstanceTest, AFirstInstanceThatDoesNotAnswerIsAnErrorNeverASecondFirst) {
  for (int backlog : {8, 0}) {
    SCOPED_TRACE(backlog);
    fs::remove(path);
    UniqueFd stopped(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(stopped.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(stopped.get(), backlog), 0);
    std::vector<UniqueFd> queued;  // fill the queue where it is short
    for (int i = 0; backlog == 0 && i < 4; ++i) {
      UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
      if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        queued.push_back(std::move(fd));
    }

    const auto start = std::chrono::steady_clock::now();
    UnixSocketSingleInstance later(path, heard.callback());
    auto role = later.acquire({"korvendal"}, "/");
    ASSERT_FALSE(role) << "became " << (*role == LaunchRole::FirstInstance ? "a first instance" : "handed over");
    EXPECT_EQ(role.error(), "Korvendal is already running but does not answer; not starting a second instance");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_TRUE(fs::exists(path));  // the running one keeps its socket
  }
}

// The lock beside the socket held for good, as by a launch stopped between
// binding and listening: a later launch gives up within a bound, naming the
// lock, and a first instance on its way out leaves its socket for the next
// launch to replace. A lock held for a moment is waited for.
TEST_F(SingleInstanceTest, ALockHeldForGoodIsAnErrorWithinABoundNeverAHang) {
  const std::string lock_path = path + ".lock";
  auto hold_lock = [&] {
    UniqueFd fd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(flock(fd.get(), LOCK_EX), 0);
    return fd;
  };
  // Runs `step` on a thread of its own; the lock is let go after 20 s at the
  // latest, so that a step stuck on it ends and the test with it.
  auto within_bound = [](UniqueFd& held, auto step) {
    auto done = std::async(std::launch::async, std::move(step));
    const bool ended = done.wait_for(20s) == std::future_status::ready;
    held.reset();
    done.wait();
    return ended;
  };

  UniqueFd held = hold_lock();
  std::optional<Result<LaunchRole>> role;
  ASSERT_TRUE(within_bound(held, [&] { role = UnixSocketSingleInstance(path, nullptr).acquire({"korvendal"}, "/"); }))
      << "a launch still waited for the lock after 20 s";
  ASSERT_FALSE(*role) << "became " << (**role == LaunchRole::FirstInstance ? "a first instance" : "handed over");
  EXPECT_NE(role->error().find(lock_path), std::string::npos) << role->error();
  EXPECT_NE(role->error().find("seems stuck"), std::string::npos) << role->error();
  EXPECT_FALSE(fs::exists(path));

  {
    held = hold_lock();
    auto quick =
        std::async(std::launch::async, [&] { return UnixSocketSingleInstance(path, nullptr).acquire({}, "/"); });
    EXPECT_EQ(quick.wait_for(300ms), std::future_status::timeout) << "gave up on a lock held for a moment";
    held.reset();
    auto first_role = quick.get();
    ASSERT_TRUE(first_role) << first_role.error();
    EXPECT_EQ(*first_role, LaunchRole::FirstInstance);
  }

  auto first = std::make_unique<UnixSocketSingleInstance>(path, heard.callback());
  ASSERT_EQ(first->acquire({}, "/"), LaunchRole::FirstInstance);
  held = hold_lock();
  ASSERT_TRUE(within_bound(held, [&] { first.reset(); })) << "a quit still waited for the lock after 20 s";
  UnixSocketSingleInstance next(path, heard.callback());
  EXPECT_EQ(next.acquire({}, "/"), LaunchRole::FirstInstance);
}

TEST_F(SingleInstanceTest, ASocketPathTooLongIsAnError) {
  UnixSocketSingleInstance guard(temp.path().string() + "/" + std::string(120, 'a'), nullptr);
  auto role = guard.acquire({}, "/");
  ASSERT_FALSE(role);
  EXPECT_NE(role.error().find("too long"), std::string::npos);
}

}  // namespace
}  // namespace kv::platform
