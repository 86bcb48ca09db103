/*
 * Installs the release kept in the pending slot while holding the update lock, publishing each
 * stage to the status record. Failures from building the updater, downloading and restarting meet
 * in one Status, whose friendly text is both published and returned. With no pending release it
 * returns earlier and leaves the status as it was.
 */
#include "updates/update_install.h"

#include "updates/signed_updater.h"
#include "updates/update_checks.h"
#include "updates/update_status.h"

namespace kv::updates {

bool ProgressRule::piece(std::size_t length, std::optional<std::uint64_t> total, Clock::time_point now) {
  downloaded_ += length;
  // The limit is strict: a piece exactly 100 ms after the last publication stays quiet. One that
  // brings the count to 1000 of 1000 bytes is published even after 5 ms; without a total only the
  // clock decides.
  bool due = now > last_ && now - last_ > std::chrono::milliseconds(100);
  if (due || (total && downloaded_ == *total)) {
    last_ = now;
    return true;
  }
  return false;
}

Status install_update(shell::App& app) {
  auto held = update_lock(app).lock();
  std::optional<UpdateRecord> update;
  {
    PendingUpdateSlot& pending = pending_update_slot(app);
    std::lock_guard lock(pending.mutex);
    // Copied out so the slot's mutex is not held during the download.
    update = pending.update;
  }
  if (!update) return fail(std::string(kNoUpdateText));

  publish_update_status(app, [](UpdateStatus& s) {
    s.state = "downloading";
    s.downloaded = 0;
    s.total.reset();
    s.message.reset();
  });
  ProgressRule rule(ProgressRule::Clock::now());

  auto& services = update_services(app);
  Status done = fail("");
  if (auto updater = services.build_updater(app); !updater) {
    done = fail(updater.error());
  } else {
    done = (*updater)->download_and_install(
        *update,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
          if (rule.piece(length, total, ProgressRule::Clock::now())) {
            std::uint64_t downloaded = rule.downloaded();
            publish_update_status(app, [&](UpdateStatus& s) {
              s.downloaded = downloaded;
              s.total = total;
            });
          }
        },
        [&] { publish_update_status(app, [](UpdateStatus& s) { s.state = "installing"; }); });
  }
  if (done) done = services.restart();  // returns only when the new program could not start
  // Still running here means no restart took place, so even a success becomes an error.
  if (done) done = fail("the new version did not start");

  std::string text = friendly_update_error(done.error());
  publish_update_status(app, [&](UpdateStatus& s) {
    s.state = "error";
    s.message = text;
  });
  return fail(text);
}

}  // namespace kv::updates
