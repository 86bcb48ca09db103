#pragma once
// The application's managed state, shared by every command and handler.
#include <mutex>

#include "state/settings.h"

namespace kv::state {

struct AppState {
  explicit AppState(Settings initial) : current_settings(std::move(initial)) {}

  // The live settings: copy out under the lock, never hold it across slow work.
  Settings copy_settings() {
    std::lock_guard lock(mutex);
    return clone_settings(current_settings);
  }

  std::mutex mutex;
  Settings current_settings;
};

}  // namespace kv::state
