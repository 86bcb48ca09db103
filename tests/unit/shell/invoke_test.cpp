#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "core/handed_call.h"
#include "support/fake_app.h"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every case runs twice: called on the main thread, and from a worker while
// the main thread pumps (or, to play a busy or stopped loop, does not).
enum class From { Main, Worker };

class Invoke : public ::testing::TestWithParam<From> {
 protected:
  bool from_worker() const { return GetParam() == From::Worker; }

  // Runs `call` where the case says; on the main thread `loop` plays the main
  // loop (pumping, or not) until the call has come back.
  template <typename F>
  auto run(F call, std::function<void()> loop = {}) {
    if (!from_worker()) return call();
    auto done = std::async(std::launch::async, call);
    if (!loop) loop = [this] { app.pump(5ms); };
    const auto until = Clock::now() + 30s;
    while (done.wait_for(0ms) != std::future_status::ready && Clock::now() < until) loop();
    EXPECT_EQ(done.wait_for(0ms), std::future_status::ready) << "the call never came back";
    return done.get();
  }

  test::FakeApp app;
};

TEST_P(Invoke, AnswersFromTheMainThread) {
  std::atomic<bool> ran_on_main = false;
  const int got = run([&] {
    return app.invoke(
        [&] {
          ran_on_main = app.on_main_thread();
          return 7;
        },
        -1, 20s);
  });
  EXPECT_EQ(got, 7);
  EXPECT_TRUE(ran_on_main);
}

TEST_P(Invoke, ThrowsWhatTheClosureThrows) {
  EXPECT_THROW(run([&] { return app.invoke([]() -> int { throw std::runtime_error("no"); }, -1, 20s); }),
               std::runtime_error);
}

// The main loop runs no more, or is busy for longer than the limit: the
// fallback comes back in about the limit, and the closure never runs after.
TEST_P(Invoke, GivesTheFallbackWithinTheLimitWhenTheLoopDoesNotRunIt) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "stopped");
    std::atomic<bool> ran = false;
    std::promise<void> release;
    auto released = release.get_future().share();
    if (busy) app.post_later([released] { released.wait(); });
    Clock::time_point began;
    std::chrono::milliseconds took{};
    const std::string got = run(
        [&] {
          began = Clock::now();
          auto answer = app.invoke(
              [&] {
                ran = true;
                return std::string("ran");
              },
              std::string("fallback"), 200ms);
          took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
          if (busy) release.set_value();
          return answer;
        },
        [&] {
          if (busy) app.pump();  // runs the busy task, which holds the loop until the call is back
          std::this_thread::sleep_for(5ms);
        });
    app.pump(20ms);
    if (from_worker()) {
      EXPECT_EQ(got, "fallback");
      EXPECT_GE(took, 200ms);
      EXPECT_LT(took, 10s);
      EXPECT_FALSE(ran) << "a closure whose caller gave up still ran";
    } else {
      // The main thread is the loop: it runs the closure at once.
      EXPECT_EQ(got, "ran");
      EXPECT_TRUE(ran);
    }
  }
}

// A closure the loop has started is waited for past the limit: the fallback
// only ever means that it did not run.
TEST_P(Invoke, WaitsForAClosureThatHasStarted) {
  constexpr auto kLimit = 2s;
  const int got = run([&] {
    const auto began = Clock::now();
    return app.invoke(
        [&] {
          // Started within the limit, it ends after it.
          if (from_worker()) std::this_thread::sleep_until(began + kLimit + 200ms);
          return 1;
        },
        0, kLimit);
  });
  EXPECT_EQ(got, 1);
}

// A quit while waiting ends the wait at once, however long the limit.
TEST_P(Invoke, AStopRequestedWhileWaitingReturnsTheFallbackAtOnce) {
  std::stop_source quit;
  std::atomic<bool> ran = false;
  std::chrono::milliseconds took{};
  const int got = run(
      [&] {
        const auto began = Clock::now();
        const int answer = app.invoke(
            [&] {
              ran = true;
              return 1;
            },
            0, 60s, quit.get_token());
        took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        return answer;
      },
      [&] {
        std::this_thread::sleep_for(20ms);
        quit.request_stop();  // the loop stops without running what was posted
      });
  app.pump(20ms);
  if (from_worker()) {
    EXPECT_EQ(got, 0);
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(ran);
  } else {
    EXPECT_EQ(got, 1);  // the main thread decides the quit: it never waits
  }
}

INSTANTIATE_TEST_SUITE_P(FromEitherThread, Invoke, ::testing::Values(From::Main, From::Worker),
                         [](const auto& info) { return info.param == From::Main ? "Main" : "Worker"; });

// Whoever only has a way to post: a closure dropped unrun gives the fallback
// at once instead of after the limit.
TEST(HandAndWait, ADroppedClosureGivesTheFallbackAtOnce) {
  const auto began = Clock::now();
  const int got = hand_and_wait<int>([](std::function<void()> fn) { fn = nullptr; }, [] { return 1; }, 0, 60s);
  EXPECT_EQ(got, 0);
  EXPECT_LT(Clock::now() - began, 10s);
}

}  // namespace
}  // namespace kv::shell
