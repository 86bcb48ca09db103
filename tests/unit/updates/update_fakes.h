/*
 * Supplies a scratch world in which update code runs without a network, a real install or a real
 * restart. The world registers services whose builder hands out fake updaters, and each of those
 * shares one record of scripted answers and counters with the test. A test scripts the answers
 * first, then runs code directly or through a command, and reads the counters, the status and the
 * shell's emitted events. Checks may run on task threads, so the answers are guarded by a mutex
 * and the counters are atomic.
 */
#pragma once
// The update manager against a fake signed-update service, in a fake shell.
#include <atomic>
#include <deque>
#include <memory>

#include "app/command_dispatch.h"
#include "capture/capture_state.h"
#include "state/app_state.h"
#include "state/settings.h"
#include "support/fake_app.h"
#include "unit/state/settings_test_support.h"
#include "updates/signed_updater.h"
#include "updates/update_checks.h"
#include "updates/update_status.h"

namespace kv::updates::test {

struct FakeService {
  std::mutex mutex;
  std::deque<Result<std::optional<UpdateRecord>>> checks;  // answered in order; the last one repeats
  std::optional<std::string> build_error;
  std::atomic<int> checked{0}, built{0}, restarts{0};
  // The install: pieces to deliver (length each), then the outcome.
  std::vector<std::size_t> pieces;
  std::optional<std::uint64_t> total;
  Status install = {};
  // When false, the end-of-download callback is left out, as if the body had been cut short.
  bool reach_end_of_body = true;
};

class FakeUpdater final : public Updater {
 public:
  explicit FakeUpdater(std::shared_ptr<FakeService> s) : s_(std::move(s)) {}
  Result<std::optional<UpdateRecord>> check() override {
    ++s_->checked;
    std::lock_guard lock(s_->mutex);
    // At least one answer must be queued before a check, since front() needs a non-empty deque.
    // With answers A and B, the checks return A, B, B and so on.
    auto r = s_->checks.front();
    if (s_->checks.size() > 1) s_->checks.pop_front();
    return r;
  }
  Status download_and_install(const UpdateRecord&, const PieceCallback& on_piece,
                              const std::function<void()>& on_downloaded) override {
    // The pieces are reported even when the outcome is a failure, so a failed install still shows
    // progress first.
    for (auto n : s_->pieces) on_piece(n, s_->total);
    if (s_->reach_end_of_body) on_downloaded();
    return s_->install;
  }

 private:
  std::shared_ptr<FakeService> s_;
};

inline UpdateRecord release(std::string version, std::optional<std::string> notes = "Faster captures",
                            std::optional<PubDate> date = PubDate{2025, 3, 1}) {
  UpdateRecord r;
  r.version = std::move(version);
  r.notes = std::move(notes);
  r.pub_date = date;
  r.url = "https://127.0.0.1/p.tar.gz";
  r.signature = "sig";
  return r;
}

// The settings file in a scratch folder and the fake service managed by the
// app, whose update state is its own.
struct UpdateWorld {
  UpdateWorld() {
    // Points the settings at the scratch folder before any settings are loaded or stored, so a
    // test can't touch the user's own file.
    setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
    {
      UpdateStatusSlot& slot = update_status_slot(app);
      std::lock_guard lock(slot.mutex);
      slot.status.state = "idle";
    }
    app.state().manage(std::make_shared<state::AppState>(state::normalize_settings(state::Settings{})));
    auto services = std::make_shared<UpdateServices>();
    // The lambda holds its own shared_ptr, so an updater keeps the service record alive by itself.
    // A build error is returned before any updater is made.
    services->build_updater = [s = service](shell::App&) -> Result<std::unique_ptr<Updater>> {
      ++s->built;
      if (s->build_error) return fail(*s->build_error);
      return std::unique_ptr<Updater>(std::make_unique<FakeUpdater>(s));
    };
    services->restart = [s = service]() -> Status {
      // A restart that returns has to report something; failing makes the install end in "error",
      // which tests can observe.
      ++s->restarts;
      return fail("restart is faked");
    };
    // Short, so that tests of a postponed offer see several retries within a fraction of a second.
    services->reoffer_every = std::chrono::milliseconds(40);
    app.state().manage(services);
  }
  ~UpdateWorld() { unsetenv("XDG_CONFIG_HOME"); }

  void answer(Result<std::optional<UpdateRecord>> r) {
    std::lock_guard lock(service->mutex);
    // Replaces the whole queue, so answers left from an earlier step can't leak into the next.
    service->checks = {std::move(r)};
  }
  UpdateStatus status() { return read_update_status(app); }
  bool window_built() { return app.find("updater") != nullptr; }
  std::vector<std::string> states_emitted() {
    std::vector<std::string> out;
    for (auto& [event, payload] : app.emitted) out.push_back(payload["state"]);
    return out;
  }
  state::AppState& live() { return *app.state_of<state::AppState>(); }

  // Runs the command by name and waits for its reply (async ones on the task runtime).
  std::string call(const std::string& name, const std::string& label = "updater") {
    shell::Invocation inv;
    inv.command = name;
    inv.window_label = label;
    inv.body = {'{', '}'};
    // The reply and its mutex are shared with the responder, so a reply that comes after the wait
    // has been given up still has somewhere to go.
    auto got = std::make_shared<std::optional<shell::Reply>>();
    auto mutex = std::make_shared<std::mutex>();
    {
      shell::Responder reply([got, mutex](shell::Reply r) {
        std::lock_guard lock(*mutex);
        *got = std::move(r);
      });
      EXPECT_TRUE(app::dispatch_command(app, inv, reply)) << name;
    }
    // Waits at most 5000 rounds of 2 ms, roughly 10 s, pumping the main thread because a command
    // may need it to finish.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(*mutex);
        if (*got) return ((*got)->kind == shell::Reply::Kind::Error ? "error: " : "") + (*got)->text;
      }
      app.pump(std::chrono::milliseconds(2));
    }
    return "<no reply>";
  }

  // Members are destroyed in reverse order: the app goes first, while the service and the scratch
  // folder still exist.
  kv::state::test::ScratchFolder scratch;
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  kv::test::FakeApp app;
};

}  // namespace kv::updates::test
