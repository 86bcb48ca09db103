/*
 * Covers installing an offered update: when progress is published, what is emitted on success and
 * failure, and that an install keeps out a concurrent check. The offer is placed straight into the
 * pending slot, so no check has to run first, and the install is then started through its command.
 * The fake service plays back piece lengths and an outcome, and the emitted events show the path
 * from downloading to installing to the end. The fake restart fails, so even a complete install
 * ends in "error" here.
 */
#include "updates/update_install.h"

#include <gtest/gtest.h>

#include "unit/updates/update_fakes.h"

namespace kv::updates {
namespace {

using namespace std::chrono_literals;
using test::release;
using test::UpdateWorld;

TEST(ProgressRule, PublishesAfterMoreThan100msOrAtTheAnnouncedSize) {
  using T = ProgressRule::Clock::time_point;
  const T t0{};
  struct Piece {
    std::size_t length;
    std::chrono::milliseconds at;
    bool published;
  };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> total;
    std::vector<Piece> pieces;
  };
  // Time is measured from the last published piece, not from the start. In the first case 101 ms
  // publishes, 150 ms is only 49 ms later and doesn't, and 202 ms is 101 ms later and does. In the
  // third the sums run 10, 20, 30 and step over the announced 25, so equality is never met and the
  // piece at 150 ms goes out by time.
  const Case cases[] = {
      {"no Content-Length: by time only",
       std::nullopt,
       {{10, 50ms, false}, {10, 100ms, false}, {10, 101ms, true}, {10, 150ms, false}, {10, 202ms, true}}},
      {"faster than 100 ms: once, at equality", 30, {{10, 1ms, false}, {10, 2ms, false}, {10, 3ms, true}}},
      {"more than announced: no equality, later ones by time",
       25,
       {{10, 1ms, false}, {10, 2ms, false}, {10, 3ms, false}, {10, 150ms, true}}},
      {"a clock reading earlier never counts", std::nullopt, {{10, -500ms, false}, {10, 0ms, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule keeps a running sum and its last publishing time, so each case needs a fresh one.
    ProgressRule rule(t0);
    for (const auto& p : c.pieces) EXPECT_EQ(rule.piece(p.length, c.total, t0 + p.at), p.published) << p.at.count();
  }
}

// Puts a release in the slot the install reads from, leaving the published status as it is.
void make_pending(shell::App& app, const UpdateRecord& r) {
  std::lock_guard lock(pending_update_slot(app).mutex);
  pending_update_slot(app).update = r;
}

TEST(UpdateInstall, WithoutAnOfferItRepliesAndPublishesNothing) {
  UpdateWorld w;
  EXPECT_EQ(w.call("update_install"), "error: No update is ready. Check for updates first.");
  EXPECT_TRUE(w.app.emitted.empty());
  EXPECT_EQ(w.status().state, "idle");
}

TEST(UpdateInstall, AFastDownloadPublishesOnceAtItsSizeThenInstallsAndRestarts) {
  UpdateWorld w;
  publish_update_status(w.app, [](UpdateStatus& s) {
    s.state = "available";
    s.version = "0.4.0";
    s.notes = "Notes";
  });
  make_pending(w.app, release("0.4.0"));
  w.app.emitted.clear();
  // The sums are 4, 8 and 10. Only the last equals the total, so a download faster than 100 ms
  // publishes its progress once.
  w.service->pieces = {4, 4, 2};
  w.service->total = 10;
  auto reply = w.call("update_install");
  EXPECT_EQ(w.service->restarts, 1);
  // The four events are the start, the full size, the installing state and the failed restart.
  ASSERT_EQ(w.app.emitted.size(), 4u);
  const auto& e = w.app.emitted;
  EXPECT_EQ(e[0].second["state"], "downloading");
  EXPECT_EQ(e[0].second["downloaded"], 0);
  // The total is unknown at the start; it arrives with the first piece.
  EXPECT_TRUE(e[0].second["total"].is_null());
  EXPECT_EQ(e[0].second["version"], "0.4.0");  // kept from the check
  EXPECT_EQ(e[1].second["downloaded"], 10);
  EXPECT_EQ(e[1].second["total"], 10);
  EXPECT_EQ(e[2].second["state"], "installing");
  // The fake restart fails, which is reported like any other failure.
  EXPECT_EQ(e[3].second["state"], "error");
  EXPECT_EQ(reply, "error: Update failed: restart is faked");
}

TEST(UpdateInstall, FailuresPublishTheUserTextAndKeepTheOffer) {
  struct Case {
    const char* error;
    const char* text;
  };
  const Case cases[] = {
      {"Download request failed with status: 404 Not Found",
       "The update server isn't available right now. Try again later."},
      {"The signature verification failed", "The update couldn't be verified, so it wasn't installed."},
      {"Failed to move the new app into place", "Update failed: Failed to move the new app into place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    UpdateWorld w;
    make_pending(w.app, release("0.4.0"));
    w.service->install = fail(c.error);
    w.service->pieces = {5};
    EXPECT_EQ(w.call("update_install"), std::string("error: ") + c.text);
    auto s = w.status();
    // The reply and the status message carry the same text, but only the reply has the "error: "
    // prefix, which the fake world's call adds.
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(s.message, c.text);
    EXPECT_EQ(w.service->restarts, 0);
    std::lock_guard lock(pending_update_slot(w.app).mutex);
    EXPECT_TRUE(pending_update_slot(w.app).update);  // "Install & Relaunch" can be tried again
  }
}

TEST(UpdateInstall, AnInstallAndACheckNeverOverlap) {
  UpdateWorld w;
  make_pending(w.app, release("0.4.0"));
  w.answer(release("0.4.0"));
  // Holding the lock here stands in for a running install.
  auto held = update_lock(w.app).lock();
  std::atomic<bool> started{false}, checked{false};
  w.app.tasks().spawn([&] {
    started = true;
    check_for_update(w.app, true);
    checked = true;
  });
  // The check has begun, and taking the lock is the first thing it does; a
  // lock that let it through would have it checked within the grace.
  for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(started);
  // The grace is at most 20 rounds of 5 ms, about 100 ms, and ends early if the check gets
  // through.
  for (int i = 0; i < 20 && !checked; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(checked);  // waits for the lock
  EXPECT_EQ(w.service->checked, 0);
  { auto released = std::move(held); }
  // The block above moves the guard into a local whose end releases the lock, and only then can
  // the waiting check finish.
  for (int i = 0; i < 500 && !checked; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace kv::updates
