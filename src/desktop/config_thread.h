#pragma once
// Runs one job on a thread with a stack of a chosen size and waits for it.
#include <cstddef>
#include <functional>

#include "core/result.h"

namespace kv::desktop {

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& job);

}  // namespace kv::desktop
