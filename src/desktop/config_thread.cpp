/*
 * Lends the job to a new thread by pointer and blocks until that thread ends, so the caller's
 * function object outlives its use and the job's writes are visible on return.
 */
#include "desktop/config_thread.h"

#include <pthread.h>

#include <cstring>

namespace kv::desktop {

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("unable to create thread with 8MiB stack");
  // A refused size skips creation but still reaches the destroy.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto entry = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  if (rc == 0) rc = pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&job));
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace kv::desktop
