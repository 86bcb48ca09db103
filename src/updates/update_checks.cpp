/*
 * Decides when to look for an update, and turns each outcome into the shared status, the pending
 * update and the window. Menu and timer both lead to check_for_update, which runs under the update
 * lock, publishes what it found and stores the record in the pending slot. A manual check tells
 * its progress and errors; an automatic one fails quietly and holds the window back during a
 * capture, trying again through reoffer_update_task.
 */
#include "updates/update_checks.h"

#include <cstdio>

#include "core/utf8_text.h"
#include "state/app_state.h"
#include "updates/manifest.h"
#include "updates/signed_updater.h"
#include "updates/update_window.h"

namespace kv::updates {

namespace {

// Lower case for the test: ASCII, plus the two characters whose lower case is ASCII.
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The Kelvin sign is the three bytes E2 84 AA; the loop's own ++i takes the first and i += 2
    // the rest. Other non-ASCII bytes, apart from the case below, pass unchanged.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
        static_cast<unsigned char>(text[i + 2]) == 0xAA) {  // KELVIN SIGN
      out += 'k';
      i += 2;
    } else if (c == 0xC4 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB0) {  // I WITH DOT
      out += "i\xCC\x87";
      i += 1;
    } else {
      out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
    }
  }
  return out;
}

// For a terminal: control characters (C0, DEL, C1) and bytes that are no
// UTF-8 written as \xNN escapes, the backslash doubled, so that texts from the
// server cannot drive the terminal, cut the line short or break it.
std::string escaped_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto escape = [&](std::string_view bytes) {
    for (unsigned char b : bytes) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = read_utf8_char(text, i);
    const std::string_view bytes = text.substr(i, c.size);
    // Doubling keeps the output unambiguous: an escape byte becomes \x1b, while the literal text
    // \x1b becomes \\x1b. U+0085 is valid UTF-8 but still a control, so both its bytes are written
    // out, as \xc2\x85.
    if (c.valid && c.value == '\\')
      out += "\\\\";
    else if (!c.valid || c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F))
      escape(bytes);
    else
      out += bytes;
    i += c.size;
  }
  return out;
}

bool has_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

std::string skipped_version(shell::App& app) {
  auto state = app.state_of<state::AppState>();
  if (!state) return {};
  std::lock_guard lock(state->mutex);
  return state->current_settings.skipped_version;
}

bool auto_checks_on(shell::App& app) {
  auto state = app.state_of<state::AppState>();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return state->current_settings.auto_check_updates;
}

}  // namespace

shell::TaskLock& update_lock(shell::App& app) {
  return app.state().at<UpdateLock>().lock;
}

PendingUpdateSlot& pending_update_slot(shell::App& app) {
  return app.state().at<PendingUpdateSlot>();
}

std::string friendly_update_error(std::string_view err) {
  // The first match wins, so the order decides: a text with both "signature" and "status" is told
  // as a failed verification. "Download request failed with status: 404" reaches the fourth test.
  // The needles must be lower case, like the text.
  std::string lower = lower_case(err);
  // A refused address says so: the address itself may hold any of the words below.
  if (has_any(lower, {"not https"})) return "Update failed: " + std::string(err);
  if (has_any(lower, {"signature"})) return "The update couldn't be verified, so it wasn't installed.";
  if (has_any(lower, {"dns", "connect", "timed out", "network"}))
    return "Couldn't reach the update server. Check your internet connection.";
  if (has_any(lower, {"404", "status", "json"})) return "The update server isn't available right now. Try again later.";
  return "Update failed: " + std::string(err);
}

UpdateStatus check_for_update(shell::App& app, bool manual) {
  auto held = update_lock(app).lock();
  // Read once the lock is held, as the status may have changed during the wait; a check during a
  // download or install would overwrite its status.
  auto now = read_update_status(app);
  if (now.state == "downloading" || now.state == "installing") return read_update_status(app);

  if (manual)
    publish_update_status(app, [](UpdateStatus& s) {
      s.state = "checking";
      s.message.reset();
    });

  Result<std::optional<UpdateRecord>> outcome = fail("");
  if (auto updater = update_services(app).build_updater(app); !updater) {
    outcome = fail(updater.error());
  } else {
    outcome = (*updater)->check();
  }

  if (!outcome) {
    const std::string& err = outcome.error();
    std::fprintf(stderr, "update check failed: %s\n", escaped_for_terminal(err).c_str());
    if (manual) {
      std::string text = friendly_update_error(err);
      publish_update_status(app, [&](UpdateStatus& s) {
        s.state = "error";
        s.message = text;
      });
    } else if (read_update_status(app).state == "checking") {
      // An automatic failure only clears a leftover "checking"; an update found earlier stays on
      // offer.
      publish_update_status(app, [](UpdateStatus& s) { s.state = "idle"; });
    }
  } else if (!*outcome) {
    {
      PendingUpdateSlot& pending = pending_update_slot(app);
      std::lock_guard lock(pending.mutex);
      pending.update.reset();
    }
    publish_update_status(app, [](UpdateStatus& s) {
      s.state = "up-to-date";
      s.version.reset();
      s.notes.reset();
      s.date.reset();
      s.message.reset();
    });
  } else {
    UpdateRecord& update = **outcome;
    // Copied because `update` is moved into the pending slot before the comparison with the
    // skipped version.
    std::string version = update.version;
    publish_update_status(app, [&](UpdateStatus& s) {
      s.state = "available";
      s.version = update.version;
      s.notes = meaningful_notes(update.notes);
      s.date = update.pub_date ? std::optional(update.pub_date->text()) : std::nullopt;
      s.message.reset();
    });
    {
      PendingUpdateSlot& pending = pending_update_slot(app);
      std::lock_guard lock(pending.mutex);
      pending.update = std::move(update);
    }
    if (manual || skipped_version(app) != version) offer_update_window(app, manual);
  }
  return read_update_status(app);
}

void manual_check_task(shell::App& app) {
  if (read_update_status(app).state == "available") return;
  (void)check_for_update(app, true);
}

void auto_check_loop(shell::App& app, std::chrono::milliseconds first, std::chrono::milliseconds every) {
  // A false from sleep_for ends the loop, here and below. The setting is read each round, so
  // turning it on or off counts from the next round without a restart.
  if (!app.tasks().sleep_for(first)) return;
  while (true) {
    if (auto_checks_on(app)) (void)check_for_update(app, false);
    if (!app.tasks().sleep_for(every)) return;
  }
}

void start_auto_check_loop(shell::App& app) {
  app.tasks().spawn([&app] { auto_check_loop(app); }, "automatic update checks");
}

void offer_update_window(shell::App& app, bool manual) {
  if (manual || !app.state().at<CaptureUnderWay>().now()) {
    app.post([&app] { show_update_window(app); });
  } else {
    app.tasks().spawn([&app] { reoffer_update_task(app, update_services(app).reoffer_every); }, "update re-offer");
  }
}

// Each wait is a task of its own: offer_update_window spawns this one, which calls it back, every
// 30 seconds by default while a capture runs. The chain ends when the status is no longer
// "available", when the window is posted, or when sleep_for gives false.
void reoffer_update_task(shell::App& app, std::chrono::milliseconds wait) {
  if (!app.tasks().sleep_for(wait)) return;
  if (read_update_status(app).state == "available") offer_update_window(app, false);
}

void check_updates_from_menu(shell::App& app) {
  // The window is posted before the check is spawned, so it need not wait for the server. With an
  // update already on offer, manual_check_task leaves it and does not ask again.
  app.post([&app] { show_update_window(app); });
  app.tasks().spawn([&app] { manual_check_task(app); }, "update check");
}

}  // namespace kv::updates
