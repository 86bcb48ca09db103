#pragma once
// Where updating stands: one record for the program, published in one order
// (stored, then sent to every page and native listener as "update-status";
// the program's menus listen for it), so they always follow the stored value.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "shell/app.h"

namespace kv::updates {

inline constexpr std::string_view kUpdateStatusEvent = "update-status";

struct UpdateStatus {
  std::string state;    // "idle", "checking", "available", "up-to-date", "downloading", "installing", "error"
  std::string current;  // the running version
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> message;
};

// Empty state and current, downloaded 0, everything else absent.
UpdateStatus initial_update_status();
UpdateStatus clone_update_status(const UpdateStatus& status);

// The record behind its mutex. Held only to change or copy the record.
struct UpdateStatusSlot {
  std::mutex mutex;
  UpdateStatus status = initial_update_status();
};
UpdateStatusSlot& update_status_slot(shell::App& app);  // the program's own (see the state map)

UpdateStatus read_update_status(UpdateStatusSlot& slot);
UpdateStatus read_update_status(shell::App& app);  // of the program's own

// Appends compact JSON, keys in field order, null for an absent value.
void serialize_update_status(const UpdateStatus& status, std::string& buffer);

// Sends "update-status" with the record to every page and native listener.
Status emit_update_status(shell::App& app, const UpdateStatus& status);

// The one sequence every change goes through: under the slot's lock, current
// becomes the running version and `change` sets its fields; then, unlocked,
// the copy is emitted. Returns the copy.
UpdateStatus publish_update_status(shell::App& app, const std::function<void(UpdateStatus&)>& change,
                                   UpdateStatusSlot& slot);
UpdateStatus publish_update_status(shell::App& app, const std::function<void(UpdateStatus&)>& change);

}  // namespace kv::updates
