/*
 * Keeps the status record behind a mutex and turns it into JSON for commands and events. A change
 * is made and copied under the lock, then serialized and emitted from the copy, so a listener may
 * read the record without blocking on that lock. Readers likewise receive copies.
 */
#include "updates/update_status.h"

#include <nlohmann/json.hpp>

#include "config/app_context.h"

namespace kv::updates {

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

UpdateStatus initial_update_status() {
  return {};
}

UpdateStatus clone_update_status(const UpdateStatus& status) {
  return status;
}

UpdateStatusSlot& update_status_slot(shell::App& app) {
  return app.state().at<UpdateStatusSlot>();
}

UpdateStatus read_update_status(UpdateStatusSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return clone_update_status(slot.status);
}

UpdateStatus read_update_status(shell::App& app) {
  return read_update_status(update_status_slot(app));
}

void serialize_update_status(const UpdateStatus& s, std::string& buffer) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  j["current"] = s.current;
  j["version"] = text_or_null(s.version);
  j["notes"] = text_or_null(s.notes);
  j["date"] = text_or_null(s.date);
  j["downloaded"] = s.downloaded;
  j["total"] = s.total ? nlohmann::ordered_json(*s.total) : nlohmann::ordered_json(nullptr);
  j["message"] = text_or_null(s.message);
  // Invalid UTF-8, for example in release notes, becomes the replacement character; the default
  // handler would throw. The text is appended, so what the buffer already held stays.
  buffer += j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status emit_update_status(shell::App& app, const UpdateStatus& status) {
  std::string json;
  json.reserve(128);
  serialize_update_status(status, json);
  // With exceptions off, a parse failure comes back as a discarded value, which the next line
  // turns into a failed Status.
  auto payload = nlohmann::json::parse(json, nullptr, false);
  if (payload.is_discarded()) return fail("the update status could not be sent");
  app.emit(kUpdateStatusEvent, payload);
  return {};
}

UpdateStatus publish_update_status(shell::App& app, const std::function<void(UpdateStatus&)>& change,
                                   UpdateStatusSlot& slot) {
  UpdateStatus copy;
  {
    std::lock_guard lock(slot.mutex);
    slot.status.current = app.context().package_info.version.to_string();
    // Runs under a non-recursive mutex: a `change` that reads or publishes this same slot would
    // deadlock.
    change(slot.status);
    copy = clone_update_status(slot.status);
  }
  (void)emit_update_status(app, copy);
  return copy;
}

UpdateStatus publish_update_status(shell::App& app, const std::function<void(UpdateStatus&)>& change) {
  return publish_update_status(app, change, update_status_slot(app));
}

}  // namespace kv::updates
