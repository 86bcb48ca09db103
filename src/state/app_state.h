#pragma once
// The application's managed state, shared by every command and handler.
#include <mutex>

#include "state/settings.h"

namespace kv::app {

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

// What main computes for the setup step.
struct SetupFlags {
  bool first_run = false;
  bool launched_at_login = false;
};

}  // namespace kv::app
