// What GLib calls back into never lets a C++ exception through: a callable
// that throws is reported and dropped, and the main loop carries on.
#include "platform/linux/glib_closures.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace kv::glib {
namespace {

using namespace std::chrono_literals;

// As in the program, nothing above the main loop catches: a throw that gets
// out of GLib ends the process here.
template <typename F>
void unguarded(F&& fn) noexcept {
  fn();
}

// Runs the default main context until `done` holds, or gives up after `bound`.
bool run_until(const std::function<bool()>& done, std::chrono::seconds bound = 20s) noexcept {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One way of handing a callable to GLib; `fn` runs from GLib's side.
struct Hand {
  const char* name;
  std::function<void(std::function<void()> fn)> schedule;
};

void PrintTo(const Hand& hand, std::ostream* os) {
  *os << hand.name;
}

// A plain function connected with its data, as the shell's handlers are.
void run_held(GSimpleAction*, GVariant*, gpointer fn) {
  (*static_cast<std::function<void()>*>(fn))();
}

gboolean handled_or_throws(gpointer fn) {
  (*static_cast<std::function<void()>*>(fn))();
  return TRUE;
}

class GlibFirewall : public ::testing::TestWithParam<Hand> {};

TEST_P(GlibFirewall, AThrowIsReportedAndTheLoopRunsTheNextCallback) {
  const Hand& hand = GetParam();
  const std::string message = std::string(hand.name) + " threw on purpose";
  auto held = std::make_shared<int>(0);  // held by the throwing callable
  bool next_ran = false;

  ::testing::internal::CaptureStderr();
  unguarded([&] {
    hand.schedule([message, held] { throw std::runtime_error(message); });
    hand.schedule([] { throw 42; });  // not an std::exception
    hand.schedule([&next_ran] { next_ran = true; });
  });
  const bool ran = run_until([&] { return next_ran; });
  // Sources freed after they ran are freed once the loop is idle again.
  run_until([&] { return held.use_count() == 1; }, 5s);
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(ran) << "the callback after the throwing ones never ran";
  EXPECT_NE(said.find(message), std::string::npos) << said;
  EXPECT_NE(said.find("unknown exception"), std::string::npos) << said;
  EXPECT_EQ(held.use_count(), 1) << "the throwing callable was not freed";
}

// A signal handler that throws on the first emission: the other handlers of
// that emission still run, and the handler is there for the next one.
TEST(GlibFirewallSignals, AThrowingHandlerLeavesTheEmissionAndTheNextOneWhole) {
  GObjectPtr<GSimpleAction> action(g_simple_action_new("probe", nullptr));
  int calls = 0, after = 0;
  connect_signal<void(GSimpleAction*, GVariant*)>(action.get(), "activate", [&calls](GSimpleAction*, GVariant*) {
    if (++calls == 1) throw std::runtime_error("handler threw on purpose");
  });
  connect_signal<void(GSimpleAction*, GVariant*)>(action.get(), "activate",
                                                  [&after](GSimpleAction*, GVariant*) { ++after; });

  ::testing::internal::CaptureStderr();
  unguarded([&] {
    g_action_activate(G_ACTION(action.get()), nullptr);
    g_action_activate(G_ACTION(action.get()), nullptr);
  });
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(calls, 2);
  EXPECT_EQ(after, 2);
  EXPECT_NE(said.find("handler threw on purpose"), std::string::npos) << said;
}

// A guarded function with a result answers its type's zero when it throws.
TEST(GlibFirewallSignals, AGuardedFunctionThatThrowsAnswersFalse) {
  std::function<void()> fails = [] { throw std::runtime_error("the answer threw on purpose"); };
  std::function<void()> works = [] {};
  ::testing::internal::CaptureStderr();
  const gboolean failed = guarded<handled_or_throws>(&fails);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, FALSE);
  EXPECT_EQ(guarded<handled_or_throws>(&works), TRUE);
  EXPECT_NE(said.find("the answer threw on purpose"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Hands, GlibFirewall,
    ::testing::Values(Hand{"idle", [](std::function<void()> fn) { idle_once(std::move(fn)); }},
                      Hand{"timeout", [](std::function<void()> fn) { timeout_once(1, std::move(fn)); }},
                      Hand{"invoke", [](std::function<void()> fn) { invoke_once(std::move(fn)); }},
                      Hand{"signal",
                           [](std::function<void()> fn) {
                             GObjectPtr<GSimpleAction> action(g_simple_action_new("probe", nullptr));
                             connect_signal<void(GSimpleAction*, GVariant*)>(
                                 action.get(), "activate", [fn = std::move(fn)](GSimpleAction*, GVariant*) { fn(); });
                             g_action_activate(G_ACTION(action.get()), nullptr);
                           }},
                      Hand{"function",
                           [](std::function<void()> fn) {
                             GObjectPtr<GSimpleAction> action(g_simple_action_new("probe", nullptr));
                             connect_function<run_held>(action.get(), "activate", &fn);
                             g_action_activate(G_ACTION(action.get()), nullptr);
                           }},
                      Hand{"async",
                           [](std::function<void()> fn) {
                             auto [callback, data] =
                                 async_once([fn = std::move(fn)](GObject*, GAsyncResult*) { fn(); });
                             GObjectPtr<GTask> task(g_task_new(nullptr, nullptr, callback, data));
                             g_task_return_boolean(task.get(), TRUE);
                           }}),
    [](const ::testing::TestParamInfo<Hand>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv::glib
