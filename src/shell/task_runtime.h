#pragma once
// The shared multi-threaded task runtime: a worker pool that grows while every
// worker is busy, delayed tasks, interruptible sleeps and a one-permit lock.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kv::shell {

class TaskRuntime {
 public:
  explicit TaskRuntime(unsigned min_workers = 0, unsigned max_workers = 64);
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

 private:
  void worker_loop();
  void timer_loop();

  mutable std::mutex mutex_;
  std::condition_variable work_cv_, sleep_cv_, timer_cv_, idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> timers_;
  std::vector<std::thread> workers_;
  std::thread timer_;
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
