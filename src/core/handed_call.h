#pragma once
// Hands a closure to another thread's queue and waits for its answer, with a
// time limit and a fallback. The main-thread hop of the shell (App::invoke)
// and of the layers below it that are given only a way to post.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace kv {

using PostFn = std::function<void(std::function<void()>)>;

// `fn` goes to `post`; its answer comes back, or `fallback` when it has not
// started within `limit`, when `stop` is requested first, or when the closure
// is dropped unrun. Who moves first wins: a closure that has not started when
// the caller gives up never runs; one that has started is waited for, so the
// fallback always means that `fn` did not run. What `fn` throws is thrown here.
template <typename T>
T hand_and_wait(const PostFn& post, std::function<T()> fn, T fallback, std::chrono::milliseconds limit,
                std::stop_token stop = {}) {
  enum class Stage { Waiting, Running, Done, Skipped };
  struct Call {
    std::mutex mutex;
    std::condition_variable_any changed;
    Stage stage = Stage::Waiting;
    std::optional<T> value;
    std::exception_ptr error;
  };
  // Travels with the posted closure: when the last copy goes unrun, the
  // caller hears of it at once.
  struct Ticket {
    std::shared_ptr<Call> call;
    explicit Ticket(std::shared_ptr<Call> c) : call(std::move(c)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      {
        std::lock_guard lock(call->mutex);
        if (call->stage != Stage::Waiting) return;
        call->stage = Stage::Skipped;
      }
      call->changed.notify_all();
    }
  };

  auto call = std::make_shared<Call>();
  post([ticket = std::make_shared<Ticket>(call), fn = std::move(fn)] {
    Call& c = *ticket->call;
    {
      std::lock_guard lock(c.mutex);
      if (c.stage != Stage::Waiting) return;
      c.stage = Stage::Running;
    }
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(c.mutex);
      c.value = std::move(value);
      c.error = error;
      c.stage = Stage::Done;
    }
    c.changed.notify_all();
  });

  std::unique_lock lock(call->mutex);
  call->changed.wait_for(lock, stop, limit,
                         [&] { return call->stage == Stage::Done || call->stage == Stage::Skipped; });
  if (call->stage == Stage::Waiting) call->stage = Stage::Skipped;
  // Under way on the other thread: it finishes there.
  call->changed.wait(lock, [&] { return call->stage != Stage::Running; });
  if (call->stage == Stage::Skipped) return fallback;
  if (call->error) std::rethrow_exception(call->error);
  return std::move(*call->value);
}

}  // namespace kv
