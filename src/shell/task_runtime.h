#pragma once
// The shared multi-threaded task runtime: a worker pool that grows while every
// worker is busy, delayed tasks, interruptible sleeps and a one-permit lock.
// Delayed tasks and sleeps go by the steady clock, or by a clock the owner
// moves itself (tests decide so when delayed work comes due).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kv::shell {

class TaskRuntime {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Nothing: the steady clock. Otherwise the time as the owner keeps it; the
  // owner calls clock_moved() after moving it on.
  using Clock = std::function<TimePoint()>;

  explicit TaskRuntime(unsigned min_workers = 0, unsigned max_workers = 64, Clock clock = {});
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // A task that throws is reported under `name` and ends, not the process.
  void spawn(std::function<void()> task, std::string name = "task");
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task, std::string name = "delayed task");

  // Sleeps the calling task; returns false early when the runtime shuts down.
  bool sleep_for(std::chrono::milliseconds duration);

  // Stops taking tasks, wakes sleepers and waits up to `grace` for workers.
  // Returns false when some task was still running at the deadline.
  bool shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  bool stopping() const;

  // Lets delayed tasks and sleeps look at an owner's clock again.
  void clock_moved();
  // True when no task is queued or due and every task still running sleeps
  // with time to go.
  bool settled() const;

 private:
  void worker_loop();
  void timer_loop();
  TimePoint now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  // Waits on `cv` until `due`, or until woken; an owner's clock only wakes it.
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint due);

  mutable std::mutex mutex_;
  std::condition_variable work_cv_, sleep_cv_, timer_cv_, idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::pair<TimePoint, std::function<void()>>> timers_;
  std::vector<std::thread> workers_;
  std::thread timer_;
  const Clock clock_;
  std::multiset<TimePoint> sleepers_;  // when each sleeping task is due to wake
  unsigned idle_ = 0, running_ = 0, max_workers_;
  bool stop_ = false;
};

// A task-level lock with one permit; may be held across sleeps and waits.
class TaskLock {
 public:
  class Guard {
   public:
    explicit Guard(TaskLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->permit_.release();
    }

   private:
    TaskLock* lock_;
  };
  Guard lock() {
    permit_.acquire();
    return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!permit_.try_acquire()) return std::nullopt;
    return Guard(this);
  }

 private:
  std::binary_semaphore permit_{1};
};

}  // namespace kv::shell
