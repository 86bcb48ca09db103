#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/ipc.h"
#include "shell/page_channel.h"
#include "shell/state_map.h"
#include "shell/task_runtime.h"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;

TEST(Responder, AnswersExactlyOnce) {
  std::vector<Reply> got;
  {
    Responder r([&](Reply reply) { got.push_back(std::move(reply)); });
    Responder copy = r;
    copy.resolve({{"a", 1}});
    r.reject("late");
    r.resolve_bytes({1, 2});
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Reply::Kind::Json);
  EXPECT_EQ(got[0].text, R"({"a":1})");
}

TEST(Responder, DroppedUnansweredRejectsOnceWhenTheLastCopyGoes) {
  std::vector<Reply> got;
  {
    Responder r([&](Reply reply) { got.push_back(std::move(reply)); });
    { Responder copy = r; }
    EXPECT_TRUE(got.empty());  // a copy going away is no answer
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Reply::Kind::Error);
  EXPECT_EQ(got[0].text, "the command ended without a reply");
}

TEST(Invocation, JsonArguments) {
  Invocation inv;
  EXPECT_EQ(*inv.json_args(), nlohmann::json::object());
  std::string text = R"({"x":[1,2]})";
  inv.body.assign(text.begin(), text.end());
  EXPECT_EQ((*inv.json_args())["x"][1], 2);
  inv.body = {'{', 'x'};
  EXPECT_FALSE(inv.json_args());
  EXPECT_EQ(inv.parse_json_args().error(), "the arguments are not valid JSON");
  inv.body = {'{', '}', '\0', '[', ']'};  // a NUL does not end the text
  EXPECT_FALSE(inv.json_args());
  inv.raw = true;
  EXPECT_FALSE(inv.json_args());
}

// The shell's event emit reads its payload through the same door: a payload
// nested deeper than any page sends is refused before it is copied or printed.
TEST(Invocation, NestingDepthOfEventPayloads) {
  struct Case {
    std::size_t payload_depth;
    bool refused;
  };
  const Case cases[] = {{0, false}, {1, false}, {255, false}, {256, true}, {100'000, true}, {1'000'000, true}};
  for (const auto& [depth, refused] : cases) {
    SCOPED_TRACE(depth);
    // {"a":{"a":...{}}}, `depth` objects inside one another
    std::string payload = "null";
    if (depth > 0) {
      payload.clear();
      for (std::size_t i = 1; i < depth; ++i) payload += R"({"a":)";
      payload += "{" + std::string(depth, '}');
    }
    Invocation inv;
    inv.command = "shell:event|emit";
    std::string body = R"({"event":"ping","payload":)" + payload + "}";
    inv.body.assign(body.begin(), body.end());
    auto args = inv.parse_json_args();
    if (refused) {
      ASSERT_FALSE(args);
      EXPECT_EQ(args.error(), "the arguments are nested more than 256 levels deep");
      continue;
    }
    ASSERT_TRUE(args) << args.error();
    nlohmann::json copied = (*args)["payload"];  // what the emit copies and prints
    EXPECT_EQ(event_dispatch_script("ping", copied),
              "window.__kvIpc && window.__kvIpc.dispatch(\"ping\", " + payload + ");");
  }
  EXPECT_TRUE(nests_deeper_than(std::string(300, '['), 256));
  EXPECT_FALSE(nests_deeper_than("[\"" + std::string(300, '[') + "\\\"\"]", 256));  // brackets in a string
}

TEST(PageChannel, ScriptsQuoteWhatTheySplice) {
  EXPECT_EQ(event_dispatch_script("update-status", {{"state", "idle"}}),
            R"(window.__kvIpc && window.__kvIpc.dispatch("update-status", {"state":"idle"});)");
  // Quotes, line breaks and non-ASCII text cannot end the script's string early.
  EXPECT_EQ(event_dispatch_script("e", "a\"b\n\u2028</script>"),
            "window.__kvIpc && window.__kvIpc.dispatch(\"e\", \"a\\\"b\\n\\u2028</script>\");");
  EXPECT_EQ(window_label_script("editor-1"),
            "Object.defineProperty(window, '__KV_WINDOW_LABEL__', {value: \"editor-1\", writable: false, "
            "configurable: false});");
}

TEST(StateMap, LooksUpByType) {
  struct A {
    int v;
  };
  struct B {};
  StateMap s;
  EXPECT_EQ(s.get<A>(), nullptr);
  s.manage(std::make_shared<A>(A{5}));
  ASSERT_NE(s.get<A>(), nullptr);
  EXPECT_EQ(s.get<A>()->v, 5);
  EXPECT_EQ(s.get<B>(), nullptr);
}

// One worker, so tasks that come due together cannot overtake each other on
// two workers of a busy machine: what is checked is the order they are handed out in.
TEST(TaskRuntime, RunsTasksAndDelayedTasksInDueOrder) {
  TaskRuntime rt(1, 1);
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> done{0};
  auto note = [&](int v) {
    std::lock_guard lock(m);
    order.push_back(v);
    ++done;
  };
  rt.spawn_after(600ms, [&] { note(3); });
  rt.spawn_after(200ms, [&] { note(2); });
  rt.spawn([&] { note(1); });
  for (int i = 0; i < 1000 && done < 3; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TaskRuntime, DelayedTasksAddedWhileTheTimerWaitsAllRun) {
  TaskRuntime rt(2, 8);
  std::atomic<int> ran{0};
  rt.spawn_after(300ms, [&] { ++ran; });  // the timer now waits for this one
  std::this_thread::sleep_for(20ms);
  std::thread adder([&] {
    for (int i = 0; i < 200; ++i) rt.spawn_after(1ms, [&] { ++ran; });  // the list grows meanwhile
  });
  adder.join();
  for (int i = 0; i < 200 && ran < 201; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 201);
}

// With a clock of its own the runtime runs delayed work only once that clock
// has moved past it, however long the wait on the wall clock.
TEST(TaskRuntime, DelayedTasksAndSleepsFollowTheOwnersClock) {
  std::atomic<std::chrono::steady_clock::rep> ticks{0};
  TaskRuntime rt(2, 8, [&] { return TaskRuntime::TimePoint(std::chrono::steady_clock::duration(ticks.load())); });
  auto move_on = [&](std::chrono::milliseconds by) {
    ticks += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
    rt.clock_moved();
    for (int i = 0; i < 3000 && !rt.settled(); ++i) std::this_thread::sleep_for(10ms);
  };
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(m);
    order.push_back(std::move(what));
  };
  auto seen = [&] {
    std::lock_guard lock(m);
    return order;
  };
  rt.spawn_after(100ms, [&] { note("100"); });
  rt.spawn_after(40ms, [&] { note("40"); });
  rt.spawn([&] {
    note("sleeps");
    note(rt.sleep_for(60ms) ? "woke" : "stopped");
  });
  move_on(0ms);
  std::this_thread::sleep_for(50ms);  // wall time that the runtime must not count
  EXPECT_TRUE(rt.settled());          // a sleeper is no work left
  EXPECT_EQ(seen(), std::vector<std::string>{"sleeps"});
  move_on(39ms);
  EXPECT_EQ(seen(), std::vector<std::string>{"sleeps"});
  move_on(1ms);
  EXPECT_EQ(seen(), (std::vector<std::string>{"sleeps", "40"}));
  move_on(60ms);
  auto last = seen();
  ASSERT_EQ(last.size(), 4u);
  std::sort(last.begin() + 2, last.end());  // both came due at once
  EXPECT_EQ(last, (std::vector<std::string>{"sleeps", "40", "100", "woke"}));
}

TEST(TaskRuntime, GrowsWhenEveryWorkerBlocks) {
  TaskRuntime rt(1, 8);
  std::atomic<bool> release{false}, second_ran{false};
  rt.spawn([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  rt.spawn([&] { second_ran = true; });
  for (int i = 0; i < 200 && !second_ran; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(second_ran);
  release = true;
}

// A task that throws is reported under its name; the worker goes on with the
// next task (1 worker at most: the same thread must survive).
TEST(TaskRuntime, AThrowingTaskIsReportedByNameAndTheWorkerGoesOn) {
  TaskRuntime rt(1, 1);
  std::atomic<int> after{0};
  testing::internal::CaptureStderr();
  rt.spawn([] { throw std::runtime_error("disk full"); }, "saving the picture");
  rt.spawn_after(
      1ms, [] { throw 42; }, "an odd task");
  rt.spawn_after(30ms, [&] { ++after; });
  rt.spawn_after(30ms, [&] { ++after; });
  for (int i = 0; i < 400 && after < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(rt.shutdown());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(after.load(), 2);
  EXPECT_NE(err.find("saving the picture failed: disk full"), std::string::npos) << err;
  EXPECT_NE(err.find("an odd task failed"), std::string::npos) << err;
}

TEST(TaskRuntime, ShutdownWakesSleepers) {
  TaskRuntime rt(2, 4);
  std::atomic<int> result{-1};
  rt.spawn([&] { result = rt.sleep_for(std::chrono::hours(6)) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt.shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(result, 0);
  rt.spawn([&] { result = 5; });  // refused once stopped
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result, 0);
}

TEST(TaskLock, OnePermitHeldAcrossWaits) {
  TaskLock lock;
  auto held = lock.lock();
  EXPECT_FALSE(lock.try_lock());
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto g = lock.lock();
    got = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(got);
  { auto moved = std::move(held); }
  t.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(lock.try_lock());
}

}  // namespace
}  // namespace kv::shell
