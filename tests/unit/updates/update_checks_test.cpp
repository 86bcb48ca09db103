/*
 * Drives update checks from the service's answer through the published status to the offer window,
 * with a fake service and shell in place of the real ones. A test sets the answer, runs a check by
 * direct call, menu, command or periodic loop, and then compares the returned status, the emitted
 * events and the windows built. The window is posted to the main thread, so the app has to be
 * pumped before it can be seen. Manual and automatic checks differ in what they publish, in how
 * they treat skipped versions and in how they show failures.
 */
#include "updates/update_checks.h"

#include <gtest/gtest.h>

#include "app/menu_handlers.h"
#include "state/settings_file.h"
#include "unit/updates/update_fakes.h"
#include "updates/manifest.h"
#include "updates/update_window.h"

namespace kv::updates {
namespace {

using test::release;
using test::UpdateWorld;

TEST(FriendlyUpdateError, FirstMatchingRowWins) {
  // Rows that hold several keywords pin the order of the table: "bad signature over the network"
  // gets the verification text although it also names the network. The Kelvin sign row passes only
  // if case is folded beyond ASCII, since U+212A lowers to a plain k.
  const std::pair<std::string, std::string> rows[] = {
      {"network error: Could not resolve host: DNS lookup failed",
       "Couldn't reach the update server. Check your internet connection."},
      {"DNS ERROR", "Couldn't reach the update server. Check your internet connection."},
      {"network error: Operation timed out after 15000 milliseconds",
       "Couldn't reach the update server. Check your internet connection."},
      {"Failed to connect", "Couldn't reach the update server. Check your internet connection."},
      {"Download request failed with status: 404 Not Found",
       "The update server isn't available right now. Try again later."},
      {"the update manifest is not valid JSON", "The update server isn't available right now. Try again later."},
      {"bad signature over the network", "The update couldn't be verified, so it wasn't installed."},
      {"The Signature verification failed", "The update couldn't be verified, so it wasn't installed."},
      {"NETWOR\xE2\x84\xAA down", "Couldn't reach the update server. Check your internet connection."},  // Kelvin sign
      {"Disk Full", "Update failed: Disk Full"},
      // A refused address is named for what it is, whatever words it holds.
      {"the update address is not https: http://h/korvendal/latest.json",
       "Update failed: the update address is not https: http://h/korvendal/latest.json"},
      {"refusing an address that is not https: http://dns.example/signature/status.json",
       "Update failed: refusing an address that is not https: http://dns.example/signature/status.json"},
      {"the update server stopped sending: less than 1024 bytes a second for 30 s",
       "Update failed: the update server stopped sending: less than 1024 bytes a second for 30 s"},
  };
  for (const auto& [err, text] : rows) EXPECT_EQ(friendly_update_error(err), text) << err;
}

TEST(UpdateCheck, ManualChecksPublishCheckingThenTheOutcomeAndKeepTheRelease) {
  UpdateWorld w;
  w.answer(release("0.4.0", "  Notes  "));
  auto s = check_for_update(w.app, true);
  EXPECT_EQ(s.state, "available");
  EXPECT_EQ(s.version, "0.4.0");
  EXPECT_EQ(s.notes, "  Notes  ");
  EXPECT_EQ(s.date, "2025-03-01");
  // A manual check emits twice, first "checking" and then the outcome, while the returned status
  // is the outcome alone.
  EXPECT_EQ((std::vector<std::string>{"checking", "available"}), w.states_emitted());
  {
    // The block gives the slot's mutex back before the next check, which has to change the same
    // slot.
    std::lock_guard lock(pending_update_slot(w.app).mutex);
    ASSERT_TRUE(pending_update_slot(w.app).update);
    EXPECT_EQ(pending_update_slot(w.app).update->version, "0.4.0");
  }
  w.app.pump();
  EXPECT_TRUE(w.window_built());  // the offer was posted to the main thread

  // Nothing newer clears the release and the fields that described it.
  w.answer(std::optional<UpdateRecord>{});
  s = check_for_update(w.app, true);
  EXPECT_EQ(s.state, "up-to-date");
  // All four are optionals, so this holds only if every one of them is empty.
  EXPECT_FALSE(s.version || s.notes || s.date || s.message);
  std::lock_guard lock(pending_update_slot(w.app).mutex);
  EXPECT_FALSE(pending_update_slot(w.app).update);
}

TEST(UpdateCheck, BlankNotesAndMissingDatesArePublishedAsNone) {
  UpdateWorld w;
  // Notes of nothing but spaces, tabs and line breaks count as none. Notes with any text keep
  // their outer spaces, as "  Notes  " does in the test before.
  w.answer(release("0.4.0", " \n\t \n", std::nullopt));
  auto s = check_for_update(w.app, false);
  EXPECT_EQ(s.state, "available");
  EXPECT_FALSE(s.notes);
  EXPECT_FALSE(s.date);
  EXPECT_EQ((std::vector<std::string>{"available"}), w.states_emitted());  // automatic: no "checking"
}

TEST(UpdateCheck, NothingHappensWhileAnInstallRuns) {
  for (const char* state : {"downloading", "installing"}) {
    UpdateWorld w;
    publish_update_status(w.app, [&](UpdateStatus& s) { s.state = state; });
    // Setting the state through publish_update_status emits an event of its own, which must be
    // gone before the check is judged by an empty list.
    w.app.emitted.clear();
    w.answer(release("0.4.0"));
    auto s = check_for_update(w.app, true);
    EXPECT_EQ(s.state, state);
    EXPECT_TRUE(w.app.emitted.empty());
    // The state is looked at before the service is asked, so the counter stays at zero even for a
    // manual check with a release waiting.
    EXPECT_EQ(w.service->checked, 0);
  }
}

TEST(UpdateCheck, ASkippedVersionIsOfferedOnlyToAManualCheck) {
  UpdateWorld w;
  w.live().current_settings.skipped_version = "0.4.0";
  w.answer(release("0.4.0"));
  // Skipping holds back the window only: the status still becomes "available" after an automatic
  // check.
  EXPECT_EQ(check_for_update(w.app, false).state, "available");
  w.app.pump();
  EXPECT_FALSE(w.window_built());
  check_for_update(w.app, true);
  w.app.pump();
  EXPECT_TRUE(w.window_built());
}

TEST(UpdateCheck, FailuresGoToStandardErrorAndOnlyManualOnesShowAnError) {
  // An automatic failure leaves whichever of these states it found and emits nothing, so the only
  // trace is the line on standard error.
  for (const char* before : {"idle", "up-to-date", "available", "error"}) {
    SCOPED_TRACE(before);
    UpdateWorld w;
    publish_update_status(w.app, [&](UpdateStatus& s) {
      s.state = before;
      s.version = "0.3.9";
    });
    w.app.emitted.clear();
    w.answer(fail("network error: Connection refused"));
    testing::internal::CaptureStderr();
    auto s = check_for_update(w.app, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "update check failed: network error: Connection refused\n");
    EXPECT_EQ(s.state, before);
    EXPECT_TRUE(w.app.emitted.empty());
  }

  UpdateWorld w;
  // "checking" is the exception to leaving the state alone: if it stayed, the status would go on
  // claiming that a check is under way.
  publish_update_status(w.app, [](UpdateStatus& s) { s.state = "checking"; });
  w.answer(fail("Disk on fire"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_for_update(w.app, false).state, "idle");  // an automatic failure ends a "checking"
  // The single failure set above answers this second check too, because the fake repeats its last
  // answer.
  auto s = check_for_update(w.app, true);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "Update failed: Disk on fire");

  // A failure to build the updater is a failed check with the builder's text.
  w.service->build_error = "the update address is not https: http://x";
  // The build error comes before any check, so the "Disk on fire" answer still in the queue is not
  // reached.
  testing::internal::CaptureStderr();
  s = check_for_update(w.app, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "update check failed: the update address is not https: http://x\n");
  EXPECT_EQ(s.message, "Update failed: the update address is not https: http://x");
}

TEST(UpdateCheck, TextsFromTheManifestReachStandardErrorEscaped) {
  UpdateWorld w;
  // A version text with terminal escapes (title, clear screen, CSI as C1 and
  // as a lone byte), a NUL, a line break and a backslash.
  const std::string body =
      R"({"version":"\u001b]0;owned\u0007\u001b[2J\u009b31m1.0\u0000x\n\\é","url":"https://h/p","signature":"s"})";
  w.answer(read_manifest_response(200, body, *SemVer::parse("0.3.1"), UpdateSource{}));
  testing::internal::CaptureStderr();
  auto s = check_for_update(w.app, true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.state, "error");
  // Control characters are written byte by byte: U+009B is two bytes in UTF-8 and becomes
  // \xc2\x9b. The backslash is doubled, so an escape can be told from text that merely looks like
  // one, and the printable é passes unchanged.
  EXPECT_NE(err.find(R"(`version` \x1b]0;owned\x07\x1b[2J\xc2\x9b31m1.0\x00x\x0a\\é: )"), std::string::npos) << err;
  ASSERT_TRUE(err.ends_with('\n'));
  // The loop stops one short of the end because the closing line break is the one control byte
  // allowed.
  for (std::size_t i = 0; i + 1 < err.size(); ++i) {
    const auto c = static_cast<unsigned char>(err[i]);
    EXPECT_FALSE(c < 0x20 || c == 0x7F) << "a raw control byte " << int(c) << " at " << i;
  }
  // The loop above can't catch this one, as both bytes of an encoded C1 control are 0x80 or
  // higher.
  EXPECT_EQ(err.find("\xC2\x9B"), std::string::npos) << "a raw C1 control";

  // A lone CSI byte and a cut-off sequence are escaped too.
  w.answer(
      fail(std::string("bad \x9b"
                       "2J and \xE2\x82")));
  // The answer's literal is split after \x9b because a hex escape takes in every hex digit that
  // follows, so the 2 would have become part of it.
  testing::internal::CaptureStderr();
  (void)check_for_update(w.app, false);
  // \xe2\x82 begins a three-byte sequence whose last byte is absent, so each of the two bytes is
  // escaped by itself.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "update check failed: bad \\x9b2J and \\xe2\\x82\n");
}

TEST(UpdateCheck, AnAutomaticOfferWaitsForTheCaptureToEnd) {
  UpdateWorld w;
  w.answer(release("0.4.0"));
  capture::capture_state(w.app).capture_active = true;
  check_for_update(w.app, false);
  // The fake world retries an offer every 40 ms, so 200 ms has room for about five attempts.
  w.app.pump(std::chrono::milliseconds(200));  // several retries see the capture
  EXPECT_FALSE(w.window_built());
  capture::capture_state(w.app).capture_active = false;
  // A capture that is only starting must hold the offer back just as a running one does.
  capture::capture_state(w.app).capture_starting = true;
  w.app.pump(std::chrono::milliseconds(120));
  EXPECT_FALSE(w.window_built());
  capture::capture_state(w.app).capture_starting = false;
  // Polls for up to 500 rounds of 10 ms, about 5 s, and stops as soon as the window exists, so a
  // slow machine doesn't fail the test.
  for (int i = 0; i < 500 && !w.window_built(); ++i) w.app.pump(std::chrono::milliseconds(10));
  EXPECT_TRUE(w.window_built());

  // Dropped once the state is no longer "available".
  UpdateWorld again;
  again.answer(release("0.4.0"));
  capture::capture_state(again.app).capture_active = true;
  check_for_update(again.app, false);
  // The state changes while the offer is still waiting. When the capture ends, the waiting offer
  // has to look at the state again and not rely on what the check found.
  publish_update_status(again.app, [](UpdateStatus& s) { s.state = "up-to-date"; });
  capture::capture_state(again.app).capture_active = false;
  again.app.pump(std::chrono::milliseconds(300));
  EXPECT_FALSE(again.window_built());
}

TEST(UpdateCheck, TheMenuOpensTheWindowFirstAndChecksUnlessAnUpdateIsAvailable) {
  UpdateWorld w;
  w.answer(std::optional<UpdateRecord>{});
  app::on_app_menu_event(w.app, "m-updates");
  w.app.pump();
  EXPECT_TRUE(w.window_built());
  // The menu handler doesn't wait for the check it starts, so the status is polled while the app
  // is pumped.
  for (int i = 0; i < 500 && w.status().state != "up-to-date"; ++i) w.app.pump(std::chrono::milliseconds(5));
  EXPECT_EQ(w.status().state, "up-to-date");
  EXPECT_EQ(w.service->checked, 1);

  // With an update already "available" the menu only raises the window. The service would have
  // answered "nothing newer", so another check would also have wiped the offer.
  publish_update_status(w.app, [](UpdateStatus& s) {
    s.state = "available";
    s.version = "0.4.0";
  });
  app::on_tray_menu_event(w.app, "updates");
  // The pump leaves time for a wrongly started check to reach the service before the counter is
  // read.
  w.app.pump(std::chrono::milliseconds(100));
  EXPECT_EQ(w.service->checked, 1);
  EXPECT_EQ(w.app.built.size(), 1u);  // raised, not built again
}

TEST(UpdateCheck, ThePeriodicTaskChecksOnlyWhileAutomaticChecksAreOn) {
  UpdateWorld w;
  w.answer(std::optional<UpdateRecord>{});
  // Set without the lock, since the loop that reads it hasn't been spawned yet. The later change
  // is made under the mutex because the loop is running by then.
  w.live().current_settings.auto_check_updates = false;
  using clock = std::chrono::steady_clock;
  // Zero means the task hasn't started. The start time is taken inside the task, so a late start
  // on a busy machine doesn't count as part of the first sleep.
  std::atomic<clock::rep> began{0};
  w.app.tasks().spawn([&] {
    began = clock::now().time_since_epoch().count();
    auto_check_loop(w.app, std::chrono::milliseconds(20), std::chrono::milliseconds(20));
  });
  // A round has been through with checks off: the first sleep is over and the
  // loop sleeps again (a runtime is settled only while every task sleeps with time to go).
  auto a_round_done = [&] {
    // If the task began at 1000 ms, its first sleep is due at 1020 ms. Being settled after that
    // moment means the loop has woken, seen checks turned off and gone back to sleep.
    if (began == 0) return false;
    auto first_due = clock::time_point(clock::duration(began.load())) + std::chrono::milliseconds(20);
    return clock::now() > first_due && w.app.tasks().settled();
  };
  for (int i = 0; i < 1000 && !a_round_done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(a_round_done());
  EXPECT_EQ(w.service->checked, 0);
  {
    std::lock_guard lock(w.live().mutex);
    w.live().current_settings.auto_check_updates = true;
  }
  // Waiting for a second check shows that the loop goes on after the first one and picks up the
  // setting without being restarted.
  for (int i = 0; i < 500 && w.service->checked < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(w.service->checked, 2);
}

TEST(UpdateCommands, CheckRepliesTheStatusAndSkipStoresTheOfferedVersion) {
  UpdateWorld w;
  w.answer(release("0.4.0"));
  auto reply = nlohmann::json::parse(w.call("update_check"));
  EXPECT_EQ(reply["state"], "available");
  EXPECT_EQ(reply["current"], "0.3.1");

  EXPECT_EQ(w.call("update_skip"), "null");
  // Skipping has to reach both places: the live settings, which the next automatic check consults,
  // and the file, which outlasts the process.
  EXPECT_EQ(w.live().copy_settings().skipped_version, "0.4.0");
  auto stored = state::load_settings();
  EXPECT_EQ(stored.skipped_version, "0.4.0");

  // Without a version there is nothing to skip.
  publish_update_status(w.app, [](UpdateStatus& s) {
    s.state = "up-to-date";
    s.version.reset();
  });
  // The version skipped earlier is cleared first, so that anything written by this second call
  // would show.
  w.live().current_settings.skipped_version = "";
  EXPECT_EQ(w.call("update_skip"), "null");
  EXPECT_EQ(w.live().copy_settings().skipped_version, "");
}

TEST(UpdateWindow, OneWindowOfTheRightKindRaisedWhenItExists) {
  UpdateWorld w;
  EXPECT_EQ(w.call("update_open_window", "settings"), "null");
  w.app.pump();
  ASSERT_EQ(w.app.built.size(), 1u);
  const auto& o = w.app.built[0];
  EXPECT_EQ(o.label, "updater");
  EXPECT_EQ(o.page, "update.html");
  EXPECT_EQ(o.title, "Korvendal Update");
  EXPECT_EQ(o.inner_size.width, 460);
  EXPECT_EQ(o.inner_size.height, 340);
  EXPECT_FALSE(o.resizable || o.minimizable || o.maximizable);
  EXPECT_TRUE(o.center);
  EXPECT_FALSE(o.hardware_acceleration) << "a small page paints as fast on the CPU, with no GL in its process";

  // Emptying the log makes its first two entries belong to the second opening.
  w.app.log.clear();
  w.call("update_open_window", "settings");
  w.app.pump();
  EXPECT_EQ(w.app.built.size(), 1u);
  ASSERT_GE(w.app.log.size(), 2u);
  EXPECT_EQ(w.app.log[0], "updater: unminimize");
  EXPECT_EQ(w.app.log[1], "updater: show");

  UpdateWorld broken;
  broken.app.fail_builds = true;
  testing::internal::CaptureStderr();
  broken.app.post([&] { show_update_window(broken.app); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "update window: cannot build updater\n");
}

}  // namespace
}  // namespace kv::updates
