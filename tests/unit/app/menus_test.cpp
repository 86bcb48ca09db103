/*
 * Flattens menus into lines of text and compares whole lists, so a missing, extra or moved entry
 * fails as surely as a wrong text. The update tests work on UpdateMenuItems, the state that ties
 * things together: make_update_item adds an item to it, and relabel_update_items works out a text
 * from the status and sends it to the listed items through the app. The fake app keeps the texts
 * sent in trail, in order, and the current ones in menu_texts.
 */
#include "app/menus.h"

#include <gtest/gtest.h>

#include "support/fake_app.h"

namespace kv::app {
namespace {

using kv::test::FakeApp;
using shell::PredefinedItem;

// One line per entry: "id|text|accelerator", a platform item by name, "-" for a separator.
std::vector<std::string> lines(const shell::Menu& menu) {
  static const std::map<PredefinedItem, std::string> names = {{PredefinedItem::Services, "Services"},
                                                              {PredefinedItem::Hide, "Hide"},
                                                              {PredefinedItem::HideOthers, "HideOthers"},
                                                              {PredefinedItem::ShowAll, "ShowAll"},
                                                              {PredefinedItem::CloseWindow, "CloseWindow"},
                                                              {PredefinedItem::Cut, "Cut"},
                                                              {PredefinedItem::Paste, "Paste"},
                                                              {PredefinedItem::SelectAll, "SelectAll"},
                                                              {PredefinedItem::Minimize, "Minimize"},
                                                              {PredefinedItem::Zoom, "Zoom"},
                                                              {PredefinedItem::BringAllToFront, "BringAllToFront"},
                                                              {PredefinedItem::Separator, "-"}};
  std::vector<std::string> out;
  for (const auto& e : menu.entries) {
    if (const auto* p = std::get_if<PredefinedItem>(&e)) {
      // at() throws for a platform item that is not in the map, so a new kind fails the test
      // instead of dropping out of the list.
      out.push_back(names.at(*p));
      continue;
    }
    const auto& item = std::get<shell::MenuItem>(e);
    EXPECT_TRUE(item.enabled) << item.id;
    // Without an accelerator the last field stays empty but its bar remains, as in "m-about|About
    // Korvendal|".
    out.push_back(item.id + "|" + item.text + "|" + (item.accelerator ? platform::to_text(*item.accelerator) : ""));
  }
  return out;
}

using Lines = std::vector<std::string>;

// Undo, Redo and Copy are the program's own items with ids, while Cut, Paste and SelectAll are
// platform items and show up by name only.
TEST(Menus, TheApplicationMenuBarHasFiveSubmenusInOrder) {
  UpdateMenuItems updates;
  auto bar = app_menu(updates);
  ASSERT_TRUE(bar) << bar.error();
  // Has to stop the test on failure, because the loop below indexes five submenus without
  // checking.
  ASSERT_EQ(bar->submenus.size(), 5u);
  const std::pair<std::string, Lines> expected[] = {
      {"Korvendal",
       {"m-about|About Korvendal|", "-", "m-updates|Check for Updates…|", "-", "m-settings|Settings…|Control+Comma",
        "-", "Services", "-", "Hide", "HideOthers", "ShowAll", "-", "m-quit|Quit Korvendal|Control+KeyQ"}},
      {"File",
       {"m-capture|Capture Region|", "m-open|Open Image in Editor…|Control+KeyO", "-", "m-save|Save|Control+KeyS",
        "m-save-as|Save As…|Control+Shift+KeyS", "-", "CloseWindow"}},
      {"Edit",
       {"m-undo|Undo|Control+KeyZ", "m-redo|Redo|Control+Shift+KeyZ", "-", "Cut", "m-copy|Copy|Control+KeyC", "Paste",
        "SelectAll"}},
      {"View",
       {"m-zoom-in|Zoom In|Control+Equal", "m-zoom-out|Zoom Out|Control+Minus",
        "m-zoom-fit|Fit to Window|Control+Digit0", "m-zoom-100|Actual Size|Control+Digit1"}},
      {"Window", {"Minimize", "Zoom", "-", "BringAllToFront"}},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(bar->submenus[i].text, expected[i].first);
    EXPECT_EQ(lines(bar->submenus[i].menu), expected[i].second) << expected[i].first;
  }
}

// Every item line ends in a bar, which means no accelerator. The ids are not simply the
// application menu's without "m-": the image entry is "open-image" here and "m-open" there.
TEST(Menus, TheStatusBarMenuHasNoAcceleratorsAndIdsWithoutThePrefix) {
  UpdateMenuItems updates;
  auto menu = tray_menu(updates);
  ASSERT_TRUE(menu);
  EXPECT_EQ(lines(*menu),
            (Lines{"capture|Capture Region|", "open-image|Open Image in Editor…|", "-",
                   "folder|Open Screenshots Folder|", "settings|Settings…|", "updates|Check for Updates…|",
                   "about|About Korvendal|", "-", "quit|Quit Korvendal|"}));
}

// A version left out stays nullopt, which is not the same as an idle status: "available" without a
// version is a case of its own below.
updates::UpdateStatus status(std::string state, std::optional<std::string> version = std::nullopt) {
  updates::UpdateStatus s;
  s.state = std::move(state);
  s.version = std::move(version);
  return s;
}

// The version counts only when the state is "available", and a "v" is put before it unchecked.
// "downloading" and "installing" share one text, and any other state here, like "available"
// without a version, falls back to the check text.
TEST(UpdateItems, TextFollowsTheStatus) {
  struct Case {
    updates::UpdateStatus status;
    const char* text;
  } cases[] = {
      {status("available", "1.4.0"), "Update Available: v1.4.0…"},
      {status("available", "v2.0"), "Update Available: vv2.0…"},  // the version as it came
      {status("available"), "Check for Updates…"},
      {status("downloading", "1.4.0"), "Installing Update…"},
      {status("installing"), "Installing Update…"},
      {status("idle", "1.4.0"), "Check for Updates…"},
      {status("error", "1.4.0"), "Check for Updates…"},
      {status(""), "Check for Updates…"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_item_text(c.status), c.text) << c.status.state;
}

// Both update items as setup makes them: the application menu's first.
struct TwoItems {
  TwoItems() {
    // The returned item is dropped, since these tests need only its entry in items. The order of
    // the two calls is the order in which later texts are sent.
    EXPECT_TRUE(make_update_item("m-updates", items));
    EXPECT_TRUE(make_update_item("updates", items));
  }
  UpdateMenuItems items;
  FakeApp app;
};

// Of the six relabels, three change the text, and each change reaches two items, which makes the
// six lines expected. The comparison is on the text and not on the status: going from
// "downloading" to "installing" sends nothing, because both read "Installing Update…".
TEST(UpdateItems, OnlyAChangedTextReachesTheItemsInListOrder) {
  TwoItems t;
  relabel_update_items(t.app, status("idle"), t.items);  // the text they already show
  EXPECT_TRUE(t.app.trail.empty());

  relabel_update_items(t.app, status("available", "1.4.0"), t.items);
  relabel_update_items(t.app, status("available", "1.4.0"), t.items);
  relabel_update_items(t.app, status("downloading", "1.4.0"), t.items);
  relabel_update_items(t.app, status("installing", "1.4.0"), t.items);
  relabel_update_items(t.app, status("available"), t.items);
  EXPECT_EQ(t.app.trail, (Lines{"text m-updates Update Available: v1.4.0…", "text updates Update Available: v1.4.0…",
                                "text m-updates Installing Update…", "text updates Installing Update…",
                                "text m-updates Check for Updates…", "text updates Check for Updates…"}));
}

TEST(UpdateItems, AFailedItemDoesNotStopTheNext) {
  TwoItems t;
  // The failing item is the first in the list, so a loop that gave up on the first error would
  // leave "updates" without its text.
  t.app.failing_menu_ids = {"m-updates"};
  relabel_update_items(t.app, status("available", "3.0.0"), t.items);
  EXPECT_EQ(t.app.menu_texts, (std::map<std::string, std::string>{{"updates", "Update Available: v3.0.0…"}}));
  // The label moved on all the same: the same status again sends nothing.
  t.app.trail.clear();
  relabel_update_items(t.app, status("available", "3.0.0"), t.items);
  EXPECT_TRUE(t.app.trail.empty());
}

// The current text is kept in UpdateMenuItems and not in the items, so it moves on even while the
// list is empty, and an item made later picks it up.
TEST(UpdateItems, AnItemMadeAfterARelabelStartsWithTheLastText) {
  UpdateMenuItems items;
  FakeApp app;
  relabel_update_items(app, status("available", "1.0.0"), items);  // no items yet: nothing to send
  EXPECT_TRUE(app.trail.empty());
  auto item = make_update_item("updates", items);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->text, "Update Available: v1.0.0…");
  EXPECT_FALSE(item->accelerator);
}

}  // namespace
}  // namespace kv::app
