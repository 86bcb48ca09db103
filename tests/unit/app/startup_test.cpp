/*
 * Checks start-up, later launches, window and shell events and the window helpers against fakes
 * instead of a real desktop. Most tests build a Program, which puts settings and fake services
 * into the app's state, then call setup_app with explicit flags or one of the handlers, and read
 * what the fakes recorded. Errors a fake should give have to be set before that call. A Program
 * also points XDG_CONFIG_HOME at its scratch folder; the whole process shares that variable, so
 * with two Programs alive the one built last decides where settings go.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/status_bar_item.h"
#include "app/windows.h"
#include "state/app_state.h"
#include "state/settings_file.h"
#include "state/settings_paths.h"
#include "support/fake_app.h"
#include "support/fake_capture.h"
#include "support/fake_services.h"
#include "support/fake_status_items.h"
#include "unit/state/settings_test_support.h"
#include "updates/update_status.h"

namespace kv::app {
namespace {

using kv::test::FakeApp;
using kv::test::FakeLoginItem;
using kv::test::FakeShortcuts;

// The flag may stand at any position, even first, but has to match in full: other case, one dash,
// a value or a leading space all make it an ordinary launch.
TEST(LaunchArguments, OnlyTheExactAutostartFlagCounts) {
  struct Case {
    std::vector<std::string> args;
    bool at_login;
  } cases[] = {
      {{"korvendal", "--autostart"}, true},
      {{"--autostart"}, true},
      {{"korvendal"}, false},
      {{"korvendal", "--Autostart"}, false},
      {{"korvendal", "-autostart"}, false},
      {{"korvendal", "--autostart=1"}, false},
      {{"korvendal", " --autostart"}, false},
  };
  // The last argument is the one that differs between rows, so it names the failing case.
  for (const auto& c : cases) EXPECT_EQ(launched_at_login(c.args), c.at_login) << c.args.back();
  state::Settings done;
  done.first_run_done = true;
  // Default settings have first_run_done unset, which is what makes this a first run; the
  // arguments play no part in it.
  EXPECT_TRUE(setup_flags(state::Settings{}, {"k"}).first_run);
  EXPECT_FALSE(setup_flags(done, {"k"}).first_run);
}

// A program set up against fakes, with its settings file in a scratch folder.
struct Program {
  // The variable is set before anything can ask for the settings path. Services are managed under
  // their interface types, because that is how the code under test looks them up.
  Program(state::Settings s = {}) {
    setenv("XDG_CONFIG_HOME", scratch.path().c_str(), 1);
    app.state().manage(std::make_shared<state::AppState>(std::move(s)));
    app.state().manage<platform::GlobalShortcuts>(shortcuts);
    app.state().manage<platform::LoginItem>(login);
    // The id 7 turns up again in the label of the overlay built for this display, "overlay-7".
    displays->displays = {kv::test::FakeDisplays::display(7, 0, 0, 800, 600)};
    app.state().manage<platform::Displays>(displays);
    app.state().manage<shell::StatusItems>(status_items);
  }
  // Runs before the members are destroyed, so the variable no longer names the scratch folder by
  // the time that goes.
  ~Program() { unsetenv("XDG_CONFIG_HOME"); }
  bool settings_open() { return app.find("settings") != nullptr; }

  state::test::ScratchFolder scratch;
  FakeApp app;
  // These pointers are shared with the app's state, so a test can arrange failures before setup
  // and read the records after it.
  std::shared_ptr<FakeShortcuts> shortcuts = std::make_shared<FakeShortcuts>();
  std::shared_ptr<FakeLoginItem> login = std::make_shared<FakeLoginItem>();
  std::shared_ptr<kv::test::FakeDisplays> displays = std::make_shared<kv::test::FakeDisplays>();
  std::shared_ptr<kv::test::FakeStatusItems> status_items = std::make_shared<kv::test::FakeStatusItems>();
};

TEST(Setup, WhichLaunchesOpenTheSettingsWindow) {
  // A login launch stays quiet only when the first run is behind it: {true, true} still opens the
  // window, {false, true} does not.
  struct Case {
    bool first_run, at_login, opens;
  } cases[] = {{true, false, true}, {true, true, true}, {false, false, true}, {false, true, false}};
  for (const auto& c : cases) {
    state::Settings s;
    s.first_run_done = !c.first_run;
    Program p(s);
    ASSERT_TRUE(setup_app({c.first_run, c.at_login}, p.app));
    EXPECT_EQ(p.settings_open(), c.opens) << c.first_run << c.at_login;
    // The prewarmed overlay does not count towards the policy, so a quiet login launch ends as
    // Accessory although a window exists.
    EXPECT_EQ(p.app.activation_policy(),
              c.opens ? shell::ActivationPolicy::Regular : shell::ActivationPolicy::Accessory);
  }
}

TEST(Setup, FirstRunWritesTheSettingsWithFirstRunDone) {
  Program p;
  ASSERT_TRUE(setup_app({true, false}, p.app));
  auto path = state::settings_file_path();
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  // The flag is checked both on disk and in memory: if only one were updated, the next launch or
  // the next save could bring the first run back.
  EXPECT_TRUE(state::load_settings(path).first_run_done);
  EXPECT_TRUE(p.app.state_of<state::AppState>()->copy_settings().first_run_done);
  ASSERT_EQ(p.app.built.size(), 2u);  // the prewarmed overlay, then the settings window
  const auto& o = p.app.built[1];
  EXPECT_EQ(o.page, "index.html");
  EXPECT_EQ(o.title, "Korvendal Settings");
  EXPECT_EQ(o.inner_size.width, 700);
  EXPECT_EQ(o.min_size->height, 500);
  EXPECT_TRUE(o.center);
}

// GL through software Mesa keeps memory in a web process for as long as it
// lives: only the overlay, whose first picture it makes far quicker, asks for
// it; the settings page paints as fast on the CPU.
TEST(Setup, OnlyTheOverlayPageIsCompositedWithGl) {
  Program p;
  ASSERT_TRUE(setup_app({true, false}, p.app));
  ASSERT_EQ(p.app.built.size(), 2u);
  for (const auto& o : p.app.built) EXPECT_EQ(o.hardware_acceleration, o.kind == shell::WindowKind::Overlay) << o.label;
}

TEST(Setup, PrewarmsAnOverlayPerDisplayOrReportsAndGoesOn) {
  Program p;
  ASSERT_TRUE(setup_app({false, true}, p.app));
  ASSERT_TRUE(p.app.find("overlay-7"));
  EXPECT_EQ(p.app.built[0].kind, shell::WindowKind::Overlay);
  Program q;
  // Replaces the display list with a failure. Setup still succeeds, and as a login launch opens no
  // settings window, no window is left at all.
  q.displays->error = "No monitors found";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(setup_app({false, true}, q.app));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prewarm: No monitors found\n");
  EXPECT_TRUE(q.app.window_labels().empty());
}

TEST(Setup, RegistersTheStoredShortcutOrReportsAndGoesOn) {
  Program p;
  ASSERT_TRUE(setup_app({false, true}, p.app));
  // The stored shortcut here is the default one, since p was given no settings.
  EXPECT_EQ(p.shortcuts->registered, std::set<std::string>{"Control+Backquote"});

  state::Settings bad;
  bad.shortcut = "Control+Nope";
  Program q(bad);
  // Stands for a registration made earlier; it shows that an unreadable shortcut is turned down
  // before the old ones are dropped.
  q.shortcuts->registered = {"Control+KeyA"};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(setup_app({false, true}, q.app));
  std::string err = testing::internal::GetCapturedStderr();
  // Compares the text up to the second colon, leaving the parser's detailed reason free to vary.
  // The search for the second colon starts one character past the first.
  EXPECT_EQ(err.substr(0, err.find(':', err.find(':') + 1)),
            "failed to register shortcut 'Control+Nope': invalid shortcut \"Control+Nope\"");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(q.shortcuts->registered, std::set<std::string>{"Control+KeyA"});  // nothing was unregistered
}

TEST(Setup, LoginItemFollowsTheSetting) {
  // With autostart on, setup enables without asking first, even if already enabled. With it off,
  // it queries and disables only what is enabled; a failed query leaves the login item alone and
  // does not fail setup.
  struct Case {
    bool autostart, enabled, fail_query;
    std::vector<std::string> calls;
  } cases[] = {
      {true, false, false, {"enable"}}, {true, true, false, {"enable"}}, {false, true, false, {"query", "disable"}},
      {false, false, false, {"query"}}, {false, true, true, {"query"}},
  };
  for (const auto& c : cases) {
    state::Settings s;
    s.autostart = c.autostart;
    s.first_run_done = true;
    Program p(s);
    p.login->enabled = c.enabled;
    p.login->fail_query = c.fail_query;
    ASSERT_TRUE(setup_app({false, true}, p.app));
    EXPECT_EQ(p.login->log, c.calls) << c.autostart << c.enabled << c.fail_query;
  }
}

TEST(Setup, PutsUpTheMenuBarAndTheStatusBarItemShownAsTheSettingsSay) {
  for (bool show : {true, false}) {
    state::Settings s;
    s.show_tray_icon = show;
    Program p(s);
    ASSERT_TRUE(setup_app({false, true}, p.app));
    ASSERT_TRUE(p.app.menu_bar);
    EXPECT_EQ(p.app.menu_bar->submenus.size(), 5u);
    // The item is built even when the setting hides it, so that a later save only has to change
    // its visibility.
    ASSERT_EQ(p.status_items->options.size(), 1u);
    const auto& o = p.status_items->options[0];
    EXPECT_EQ(o.id, "main");
    EXPECT_EQ(o.tooltip, "Korvendal by korvendal.dev");
    ASSERT_TRUE(o.icon);
    EXPECT_EQ(o.icon->width, 44u);
    // Four bytes a pixel: 44 * 44 * 4 = 7744.
    EXPECT_EQ(o.icon->pixels.size(), 44u * 44 * 4);
    EXPECT_TRUE(o.icon_is_template && o.menu_on_left_click);
    // The list holds every visibility the item was given, so one entry also proves setup set it
    // just once.
    EXPECT_EQ(p.status_items->find("main")->shown, std::vector<bool>{show}) << show;
    // Later saves flip the same item.
    p.app.state().manage<TrayVisibility>(std::make_shared<StatusBarVisibility>(p.app));
    p.app.state_of<TrayVisibility>()->set_tray_visible(!show);
    EXPECT_EQ(p.status_items->find("main")->visible(), !show);
  }
}

TEST(Setup, AStatusBarItemThatCannotBeBuiltEndsStartUpBeforeAnythingElse) {
  Program p;
  p.status_items->fail_builds = true;
  // The flags ask for a first run, which would otherwise open the settings window, so the empty
  // records below do show that setup stopped early.
  auto result = setup_app({true, false}, p.app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no status bar here");
  EXPECT_TRUE(p.app.window_labels().empty());  // no overlay, no settings window
  EXPECT_TRUE(p.shortcuts->registered.empty());
  EXPECT_TRUE(p.login->log.empty());
  EXPECT_TRUE(p.app.emitted.empty());
}

TEST(LaterLaunches, OneHeardBeforeTheShellRunsOpensTheSettingsWindowOnceItDoes) {
  state::Settings done;
  done.first_run_done = true;
  Program p(done);
  LaterLaunches later;
  later.heard({"korvendal"}, "/");
  later.heard({"korvendal", "--autostart"}, "/home");
  EXPECT_FALSE(p.settings_open());  // kept, not answered into a shell that does not run yet

  // Setup runs first, then the launches kept in later are answered before this returns.
  setup_or_exit({false, true}, p.app, later);  // a launch at login: setup itself opens nothing
  EXPECT_TRUE(p.settings_open());
  // Two launches were kept, yet they share one window.
  EXPECT_EQ(std::ranges::count(p.app.built, std::string("settings"), &shell::WindowOptions::label), 1);

  // Once the shell runs, a later launch is answered on the task runtime.
  p.app.find("settings")->destroy();
  later.heard({"korvendal"}, "/");
  // The answer comes from another thread, so this polls for up to 500 * 10 ms = 5 s and stops as
  // soon as the window is there.
  for (int i = 0; i < 500 && !p.settings_open(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(p.settings_open());
  // Called while p.app still exists, as launches are answered into it.
  later.shell_stopped();
}

TEST(SetupDeathTest, ASetupFailureEndsTheProcessWithStatus101) {
  // This style runs the test afresh in a new process instead of going on from a fork, which
  // matters once threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // If setup_or_exit returned, the exit with 0 would fail the expected status 101.
  EXPECT_EXIT(
      {
        Program p;
        p.status_items->fail_builds = true;
        LaterLaunches later;
        setup_or_exit({true, false}, p.app, later);
        std::exit(0);
      },
      ::testing::ExitedWithCode(101), "Failed to setup app: no status bar here");
}

TEST(Setup, PublishesTheIdleStatusWithTheRunningVersion) {
  Program p;
  ASSERT_TRUE(setup_app({false, true}, p.app));
  auto status = updates::read_update_status(p.app);
  EXPECT_EQ(status.state, "idle");
  EXPECT_EQ(status.current, "0.3.1");
  // Exactly one event: start-up announces the status once.
  ASSERT_EQ(p.app.emitted.size(), 1u);
  EXPECT_EQ(p.app.emitted[0].first, "update-status");
  EXPECT_EQ(p.app.emitted[0].second["state"], "idle");
  // The update items were made with the text "idle" asks for: nothing to relabel.
  EXPECT_TRUE(p.app.menu_texts.empty());
}

// Returns void because ASSERT_TRUE needs that; a failure leaves this helper, not the calling test.
void build_labelled(Program& p, std::string label) {
  shell::WindowOptions o;
  o.label = std::move(label);
  ASSERT_TRUE(p.app.build_window(o));
}

TEST(WindowEvents, OnlyTheEndOfASettingsUpdateOrEditorWindowRecomputesThePolicy) {
  Program p;
  auto build = [&](std::string label) { build_labelled(p, std::move(label)); };
  build("editor-1");
  build("updater");
  build("overlay-3");
  auto destroyed = [&](std::string label) {
    p.app.find(label)->destroy();  // the fake forgets it at once, as the real shell does
    on_window_event(p.app, {shell::WindowEvent::Kind::Destroyed, label});
  };
  destroyed("overlay-3");
  // The overlay's end asked for no policy at all, not merely for the same one again.
  EXPECT_TRUE(p.app.policies.empty());
  destroyed("editor-1");
  // The updater window is still open, so the policy stays Regular.
  EXPECT_EQ(p.app.policies.back(), shell::ActivationPolicy::Regular);
  // A shell that still lists the window while it tells of its end.
  on_window_event(p.app, {shell::WindowEvent::Kind::Destroyed, "updater"});
  // The updater is still listed here, so Accessory comes out only if the window named in the event
  // is left out of the count.
  EXPECT_EQ(p.app.policies.back(), shell::ActivationPolicy::Accessory);
  EXPECT_EQ(p.app.policies.size(), 2u);
}

TEST(RunEvents, ExitWithoutACodeIsRefusedReopenOpensSettingsWhenNothingShows) {
  Program p;
  shell::RunEvent uncoded;
  on_run_event(p.app, uncoded);
  EXPECT_TRUE(uncoded.exit_prevented);
  shell::RunEvent coded;
  // Zero is a code too: what counts is that one is given, not its value.
  coded.exit_code = 0;
  on_run_event(p.app, coded);
  EXPECT_FALSE(coded.exit_prevented);

  shell::RunEvent reopen{shell::RunEvent::Kind::Reopen, std::nullopt, true};
  on_run_event(p.app, reopen);
  EXPECT_FALSE(p.settings_open());
  reopen.has_visible_windows = false;
  on_run_event(p.app, reopen);
  EXPECT_TRUE(p.settings_open());
}

TEST(Windows, OpenSettingsBringsAnExistingWindowForward) {
  Program p;
  // The autostart flag does not keep a second launch quiet as it does at login.
  on_second_instance(p.app, {"korvendal", "--autostart"}, "/");
  ASSERT_TRUE(p.settings_open());
  p.app.log.clear();
  open_settings_window(p.app, "about");
  EXPECT_EQ(p.app.built.size(), 1u);  // reused, not rebuilt
  // The script tests for __kvTab first, so a page that has not defined it yet raises no error.
  EXPECT_EQ(p.app.log, (std::vector<std::string>{"settings: eval window.__kvTab && window.__kvTab(\"about\")",
                                                 "settings: unminimize", "settings: show", "settings: focus"}));
  p.app.find("settings")->destroy();
  open_settings_window(p.app, "about");
  // A new window has no page to run a script in, so the tab travels in the address.
  EXPECT_EQ(p.app.built.back().page, "index.html#about");
}

TEST(Windows, ActivationPolicyCountsSettingsUpdaterAndEditors) {
  Program p;
  auto build = [&](std::string label) { build_labelled(p, std::move(label)); };
  build("overlay-1");
  update_activation_policy(p.app);
  EXPECT_EQ(p.app.activation_policy(), shell::ActivationPolicy::Accessory);
  build("editor-3");
  update_activation_policy(p.app);
  EXPECT_EQ(p.app.activation_policy(), shell::ActivationPolicy::Regular);
  // The second argument names a window to leave out although it still exists; with only the
  // overlay besides it, the policy drops to Accessory.
  update_activation_policy(p.app, "editor-3");
  EXPECT_EQ(p.app.activation_policy(), shell::ActivationPolicy::Accessory);
  build("updater");
  update_activation_policy(p.app, "editor-3");
  EXPECT_EQ(p.app.activation_policy(), shell::ActivationPolicy::Regular);
  EXPECT_EQ(p.app.policies.size(), 4u);  // asked every time
}

TEST(Windows, NativeEditOnlyForTheThreeActionsOnTheMainThread) {
  Program p;
  for (auto a : {"copy", "undo", "redo", "paste", "Copy", ""}) perform_native_edit(p.app, a);
  // Joined before the check below, so the missing fourth entry means the call was ignored, not
  // late.
  std::thread([&] { perform_native_edit(p.app, "copy"); }).join();
  EXPECT_EQ(p.app.editing, (std::vector<std::string>{"Copy", "Undo", "Redo"}));
}

TEST(Windows, CaptureShortcutReplacesEveryRegistration) {
  Program p;
  p.shortcuts->registered = {"Escape", "Control+Backquote"};
  EXPECT_TRUE(register_capture_shortcut(p.app, "ctrl+shift+s"));
  // The shortcut is registered in its normal spelling: "ctrl+shift+s" becomes
  // "Control+Shift+KeyS".
  EXPECT_EQ(p.shortcuts->registered, std::set<std::string>{"Control+Shift+KeyS"});
  p.shortcuts->taken = {"Alt+KeyX"};
  // This one parses, so the old registration is dropped before the refusal comes, unlike a
  // shortcut that cannot be read.
  auto refused = register_capture_shortcut(p.app, "Alt+KeyX");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the shortcut Alt+KeyX is already taken");
  EXPECT_TRUE(p.shortcuts->registered.empty());  // the old one is already gone; the caller decides
}

}  // namespace
}  // namespace kv::app
