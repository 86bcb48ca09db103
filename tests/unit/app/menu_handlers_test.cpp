/*
 * Clicks menu ids and sends status-item events at a fake program, then reads what happened from
 * the fakes: exit codes, built windows, the capture flag, scripts evaluated in pages and native
 * editing calls. Program registers the fakes, builds the status-bar item and connects the
 * application-menu handler. The menu cases each take a fresh Program, because the fakes keep
 * adding up what was done to them. The last test needs no program and checks how page_call quotes
 * its argument.
 */
#include "app/menu_handlers.h"

#include <gtest/gtest.h>

#include "app/status_bar_item.h"
#include "app/windows.h"
#include "capture/capture_state.h"
#include "state/app_state.h"
#include "support/fake_app.h"
#include "support/fake_capture.h"
#include "support/fake_services.h"
#include "support/fake_status_items.h"

namespace kv::app {
namespace {

using Lines = std::vector<std::string>;

// A program whose status-bar item is built and whose application-menu
// handler is registered, as start-up leaves them.
struct Program {
  // The explicit type arguments register each fake under its platform or shell interface, the type
  // the program looks it up by, and not under the fake's own type.
  Program() {
    app.state().manage(std::make_shared<state::AppState>(state::Settings{}));
    app.state().manage<platform::GlobalShortcuts>(std::make_shared<test::FakeShortcuts>());
    app.state().manage<platform::Displays>(displays);
    app.state().manage<platform::ScreenGrabber>(std::make_shared<test::FakeGrabber>());
    app.state().manage<platform::DesktopSession>(std::make_shared<test::FakeSession>());
    app.state().manage<platform::MessageDialogs>(std::make_shared<test::FakeDialogs>());
    app.state().manage<shell::StatusItems>(items);
    displays->displays = {test::FakeDisplays::display(1, 0, 0, 800, 600)};
    EXPECT_TRUE(build_status_bar_item(app));
    app.listen_menu_events([](shell::App& a, const std::string& id) { on_app_menu_event(a, id); });
  }

  // The focus flag is set directly on the fake window, so two windows can both claim the focus, as
  // the m-undo case below needs.
  void window(const std::string& label, bool focused) {
    shell::WindowOptions o;
    o.label = label;
    EXPECT_TRUE(app.build_window(o));
    app.find(label)->focused = focused;
  }
  // What a click did: exits, windows built, a capture begun.
  std::string effect_of(const std::string& id) {
    // Reports all that happened since the Program was built, so the result belongs to this click
    // only on a fresh one. Windows of other kinds than Normal are left out, so a capture reads as
    // "capture;" alone.
    app.click_menu(id);
    std::string out;
    for (int code : app.exits) out += "exit " + std::to_string(code) + ";";
    for (const auto& o : app.built)
      if (o.kind == shell::WindowKind::Normal) out += "built " + o.page + ";";
    if (capture::capture_state(app).capture_active) out += "capture;";
    return out;
  }

  test::FakeApp app;
  // The tests keep their own pointers to these two, so they can still set and read them after the
  // state map has received them.
  std::shared_ptr<test::FakeDisplays> displays = std::make_shared<test::FakeDisplays>();
  std::shared_ptr<test::FakeStatusItems> items = std::make_shared<test::FakeStatusItems>();
};

// An id and its "m-" form must have the same effect: "quit" and "m-quit" both exit with 0. The
// last six rows do nothing, since the match is exact, "m-" alone names no command and "x-" is not
// a known prefix.
TEST(MenuHandlers, EachMenuIdDoesItsOneThingWhicheverMenuItComesFrom) {
  struct Case {
    const char* id;
    const char* effect;
  } cases[] = {
      {"quit", "exit 0;"},
      {"m-quit", "exit 0;"},
      {"about", "built index.html#about;"},
      {"m-about", "built index.html#about;"},
      {"settings", "built index.html;"},
      {"m-settings", "built index.html;"},
      {"capture", "capture;"},
      {"m-capture", "capture;"},
      {"Quit", ""},
      {"quit ", ""},
      {"m-", ""},
      {"m", ""},
      {"", ""},
      {"x-quit", ""},
  };
  for (const auto& c : cases) {
    Program fresh;
    EXPECT_EQ(fresh.effect_of(c.id), c.effect) << '"' << c.id << '"';
  }
}

// With an editor focused, the id goes to its page as a script call without "m-", so "m-save"
// becomes "save". With settings or updater focused, copy and redo become native edits and save
// does nothing. If two editors claim the focus, only the first gets the call.
TEST(MenuHandlers, EditingAndZoomItemsGoToTheFocusedWindow) {
  struct Case {
    Lines windows;  // "label" or "label*" for the focused one
    const char* id;
    Lines evaluated;
    Lines native;
  } cases[] = {
      {{"settings", "editor-1*"}, "m-save", {"editor-1: eval window.__kvMenu && window.__kvMenu(\"save\")"}, {}},
      {{"editor-2*"}, "m-zoom-100", {"editor-2: eval window.__kvMenu && window.__kvMenu(\"zoom-100\")"}, {}},
      {{"editor-2*"}, "m-copy", {"editor-2: eval window.__kvMenu && window.__kvMenu(\"copy\")"}, {}},
      {{"editor-1*", "editor-2*"}, "m-undo", {"editor-1: eval window.__kvMenu && window.__kvMenu(\"undo\")"}, {}},
      {{"settings*"}, "m-copy", {}, {"Copy"}},
      {{"updater*"}, "m-redo", {}, {"Redo"}},
      {{"settings*"}, "m-save", {}, {}},
      {{"settings", "editor-1"}, "m-save-as", {}, {}},  // nothing of ours has the focus
      {{"editor-1*"}, "m-open", {}, {}},                // never forwarded
      {{"editor-1*"}, "m-updates", {}, {}},
  };
  for (const auto& c : cases) {
    Program fresh;
    for (std::string w : c.windows) {
      const bool focused = w.ends_with('*');
      if (focused) w.pop_back();
      fresh.window(w, focused);
    }
    // Building the windows may have logged lines of its own; only what the click adds should
    // count.
    fresh.app.log.clear();
    fresh.app.click_menu(c.id);
    Lines evaluated;
    for (const auto& line : fresh.app.log)
      if (line.find(": eval ") != std::string::npos) evaluated.push_back(line);
    EXPECT_EQ(evaluated, c.evaluated) << c.id;
    EXPECT_EQ(fresh.app.editing, c.native) << c.id;
  }
}

// The callback taken from the item's options is called directly. The double click uses the right
// button, because the left one could not show that the button is ignored.
TEST(MenuHandlers, ADoubleClickWithAnyButtonOpensTheSettingsOtherEventsDoNothing) {
  using E = shell::StatusItemEvent;
  Program p;
  ASSERT_EQ(p.items->options.size(), 1u);
  const auto& on_event = p.items->options[0].on_event;
  for (auto kind : {E::Kind::Click, E::Kind::PointerEnter, E::Kind::PointerMove, E::Kind::PointerLeave})
    on_event(p.app, {kind, E::Button::Left});
  EXPECT_TRUE(p.app.built.empty());
  on_event(p.app, {E::Kind::DoubleClick, E::Button::Right});
  ASSERT_TRUE(p.app.find("settings"));
  EXPECT_EQ(p.app.built.back().page, "index.html");
}

TEST(PageCalls, TheArgumentIsADoubleQuotedLiteralWithBackslashEscapes) {
  struct Case {
    std::string argument, literal;
  } cases[] = {
      {"save-as", R"("save-as")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {std::string("a\0"
                   "7",
                   3),
       R"("a\u{0}7")"},  // \07 would be an octal escape
      {"\x1b[\x7f", R"("\u{1b}[\u{7f}")"},
      {"\xc2\x85|\xc2\xa0|é|…", "\"\\u{85}|\xc2\xa0|é|…\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page_call(kEditorMenuCall, c.argument), "window.__kvMenu && window.__kvMenu(" + c.literal + ")");
}

}  // namespace
}  // namespace kv::app
