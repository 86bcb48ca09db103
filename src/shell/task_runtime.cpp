/*
 * Runs tasks on worker threads that take them from one queue, while a single timer thread moves
 * delayed tasks into that queue once they are due. One mutex guards the queue, timers, sleepers,
 * thread list and counters; tasks themselves run with it released. Both kinds of loop end once
 * stop_ is set, which shutdown() does before it joins or detaches the threads.
 */
#include "shell/task_runtime.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace kv::shell {

// The clock is called with the mutex held, so an owner's clock must not call back into the
// runtime.
TaskRuntime::TaskRuntime(unsigned min_workers, unsigned max_workers, Clock clock)
    : clock_(std::move(clock)), max_workers_(std::max(1u, max_workers)) {
  // Zero asks for one worker per hardware thread, kept within 2..8; an unknown count is reported
  // as 0 and becomes 2.
  if (min_workers == 0) min_workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  std::lock_guard lock(mutex_);
  for (unsigned i = 0; i < std::min(min_workers, max_workers_); ++i) workers_.emplace_back([this] { worker_loop(); });
  timer_ = std::thread([this] { timer_loop(); });
}

TaskRuntime::~TaskRuntime() {
  shutdown();
}

namespace {

// An exception that left a thread's function would end the process, so each task is wrapped before
// it is queued.
std::function<void()> reporting(std::function<void()> task, std::string name) {
  return [task = std::move(task), name = std::move(name)] {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s failed: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "%s failed\n", name.c_str());
    }
  };
}

}  // namespace

void TaskRuntime::spawn(std::function<void()> task, std::string name) {
  std::lock_guard lock(mutex_);
  if (stop_) return;
  // idle_ drops only when a woken worker holds the lock again, so it is compared with the queue
  // length: with 1 idle worker and 2 queued tasks, another worker is started.
  queue_.push_back(reporting(std::move(task), std::move(name)));
  // Grow when every worker is busy, so a blocking task never starves the rest.
  if (idle_ < queue_.size() && workers_.size() < max_workers_) workers_.emplace_back([this] { worker_loop(); });
  work_cv_.notify_one();
}

void TaskRuntime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task, std::string name) {
  std::lock_guard lock(mutex_);
  if (stop_) return;
  timers_.emplace_back(now() + delay, reporting(std::move(task), std::move(name)));
  timer_cv_.notify_one();
}

bool TaskRuntime::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  const TimePoint until = now() + duration;
  // The entry marks this running task as asleep for settled(). Two tasks may share a wake time,
  // hence the multiset and the erase by iterator, which removes just this one.
  auto sleeper = sleepers_.insert(until);
  while (!stop_ && now() < until) wait_until(sleep_cv_, lock, until);
  sleepers_.erase(sleeper);
  return !stop_;
}

void TaskRuntime::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint due) {
  // An owner's time means nothing to the condition variable, so only a notify ends this wait;
  // callers loop and check the time again.
  if (clock_)
    cv.wait(lock);
  else
    cv.wait_until(lock, due);
}

void TaskRuntime::clock_moved() {
  std::lock_guard lock(mutex_);
  timer_cv_.notify_all();
  sleep_cv_.notify_all();
}

bool TaskRuntime::settled() const {
  std::lock_guard lock(mutex_);
  const TimePoint t = now();
  // More running tasks than sleepers means one is at work. A sleeper whose time has come counts as
  // unsettled even before its thread wakes.
  if (!queue_.empty() || running_ > sleepers_.size() || (!sleepers_.empty() && *sleepers_.begin() <= t)) return false;
  return std::none_of(timers_.begin(), timers_.end(), [t](const auto& timer) { return timer.first <= t; });
}

bool TaskRuntime::stopping() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

void TaskRuntime::worker_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    work_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    --idle_;
    // Checked before the queue is touched, so nothing still queued starts after a stop.
    if (stop_) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    // What the task captured is destroyed here, with the lock released, since those destructors
    // may call the runtime, and while running_ still counts the task.
    task = nullptr;
    lock.lock();
    --running_;
    idle_cv_.notify_all();
  }
}

void TaskRuntime::timer_loop() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock, [this] { return stop_ || !timers_.empty(); });
      continue;
    }
    // The deadline is copied: the vector may grow while the wait lets go of the lock.
    const auto due = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
                       return a.first < b.first;
                     })->first;
    if (now() < due) {
      wait_until(timer_cv_, lock, due);
      continue;
    }
    {
      const TimePoint t = now();
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->first <= t) {
          queue_.push_back(std::move(it->second));
          it = timers_.erase(it);
          if (idle_ < queue_.size() && workers_.size() < max_workers_) workers_.emplace_back([this] { worker_loop(); });
          work_cv_.notify_one();
        } else {
          ++it;
        }
      }
    }
  }
}

bool TaskRuntime::shutdown(std::chrono::milliseconds grace) {
  std::vector<std::thread> workers;
  std::thread timer;
  bool idle_in_time;
  {
    std::unique_lock lock(mutex_);
    if (!stop_) {
      stop_ = true;
      queue_.clear();
      timers_.clear();
    }
    work_cv_.notify_all();
    sleep_cv_.notify_all();
    timer_cv_.notify_all();
    idle_in_time = idle_cv_.wait_for(lock, grace, [this] { return running_ == 0; });
    // The threads are taken out so that they are joined without the lock, which their loops need
    // in order to return; a later call finds none left to join.
    workers.swap(workers_);
    timer.swap(timer_);
  }
  if (timer.joinable()) timer.join();
  for (auto& w : workers) {
    if (idle_in_time)
      w.join();
    else
      w.detach();  // a task is stuck in a system call; the process is ending anyway
  }
  return idle_in_time;
}

}  // namespace kv::shell
