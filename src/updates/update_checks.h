#pragma once
// Update checks: by hand, from the menus and the pages, and every six hours;
// the offer of the update window, held back while a capture is under way.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app.h"
#include "shell/task_runtime.h"
#include "updates/update_record.h"
#include "updates/update_status.h"

namespace kv::updates {

// Held for a whole check and a whole install, so they never overlap.
struct UpdateLock {
  shell::TaskLock lock;
};
shell::TaskLock& update_lock(shell::App& app);  // the program's own (see the state map)

// The release the last successful check found, kept for the install.
struct PendingUpdateSlot {
  std::mutex mutex;
  std::optional<UpdateRecord> update;
};
PendingUpdateSlot& pending_update_slot(shell::App& app);  // the program's own

// Whether a capture is starting or under way, as the program tells it: an
// automatic offer of the update window waits until it has ended.
struct CaptureUnderWay {
  std::function<bool()> now;
};

inline constexpr std::chrono::milliseconds kFirstAutoCheck{20'000};
inline constexpr std::chrono::milliseconds kAutoCheckEvery{21'600'000};

UpdateStatus check_for_update(shell::App& app, bool manual);
void manual_check_task(shell::App& app);
void auto_check_loop(shell::App& app, std::chrono::milliseconds first = kFirstAutoCheck,
                     std::chrono::milliseconds every = kAutoCheckEvery);
void offer_update_window(shell::App& app, bool manual);
void reoffer_update_task(shell::App& app, std::chrono::milliseconds wait);
void check_updates_from_menu(shell::App& app);

// The sentence the user reads for a failure's text.
std::string friendly_update_error(std::string_view err);

// Starts the periodic task on the task runtime (the setup step).
void start_auto_check_loop(shell::App& app);

}  // namespace kv::updates
