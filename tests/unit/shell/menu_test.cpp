/*
 * Checks how the shell prepares menus and icons for display. Shortcut texts become modifier and
 * key pairs, a menu is filtered down to the entries that can be shown, and a window's label
 * decides whether it carries the menu bar. The last test turns small RGBA bitmaps into SVG and
 * compares the text exactly. The tests share no state.
 */
#include "shell/menu.h"

#include <gtest/gtest.h>

#include "shell/symbolic_icon.h"

namespace kv::shell {
namespace {

using platform::Key;
namespace mod = platform::modifier;

TEST(MenuItems, AcceleratorsUseTheShellSyntaxWithCmdAsControl) {
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    Key key;
  } cases[] = {
      {"Cmd+Comma", mod::control, Key::Comma},   {"Shift+Cmd+S", mod::control | mod::shift, Key::KeyS},
      {"Cmd+Q", mod::control, Key::KeyQ},        {"Cmd+Equal", mod::control, Key::Equal},
      {"Cmd+Digit0", mod::control, Key::Digit0},
  };
  for (const auto& c : cases) {
    auto item = menu_item("m-x", "X", true, c.text);
    ASSERT_TRUE(item) << c.text;
    ASSERT_TRUE(item->accelerator);
    EXPECT_EQ(*item->accelerator, (platform::Accelerator{c.modifiers, c.key})) << c.text;
  }
  // A missing shortcut is no error: the item is made and has no accelerator. An unknown key or an
  // empty id gives an error instead of an item.
  EXPECT_FALSE(menu_item("m-x", "X")->accelerator);
  auto bad = menu_item("m-x", "X", true, "Cmd+Nothing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "menu item m-x: unknown key `Nothing` in shortcut `Cmd+Nothing`");
  EXPECT_FALSE(menu_item("", "X"));
}

TEST(MenuItems, ItemsWithoutACounterpartAreLeftOutAndSeparatorsCollapse) {
  auto item = [](const char* id) { return MenuEntry(*menu_item(id, id)); };
  const MenuEntry sep = PredefinedItem::Separator;
  // Services, HideOthers and ShowAll drop out, so the separators around them meet and merge, and
  // those at both ends go too: twelve entries become a, separator, Hide, separator, b.
  Menu menu{{sep, item("a"), sep, PredefinedItem::Services, sep, PredefinedItem::Hide, PredefinedItem::HideOthers,
             PredefinedItem::ShowAll, sep, sep, item("b"), sep}};
  auto shown = shown_entries(menu);
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(std::get<MenuItem>(shown[0]).id, "a");
  EXPECT_EQ(std::get<PredefinedItem>(shown[1]), PredefinedItem::Separator);
  EXPECT_EQ(std::get<PredefinedItem>(shown[2]), PredefinedItem::Hide);
  EXPECT_EQ(std::get<PredefinedItem>(shown[3]), PredefinedItem::Separator);
  EXPECT_EQ(std::get<MenuItem>(shown[4]).id, "b");
  EXPECT_TRUE(shown_entries(Menu{{sep, PredefinedItem::Services, sep}}).empty());

  EXPECT_EQ(predefined_look(PredefinedItem::Hide, "Korvendal")->title, "Hide Korvendal");
  EXPECT_EQ(predefined_look(PredefinedItem::Paste, "Korvendal")->accelerator,
            (platform::Accelerator{mod::control, Key::KeyV}));
}

TEST(MenuItems, OnlySettingsUpdatesAndEditorsCarryTheMenuBar) {
  // `editor-` is accepted with nothing after the dash while `editor` is not, and `Settings` fails
  // because case counts.
  for (auto label : {"settings", "updater", "editor-1", "editor-"}) EXPECT_TRUE(shows_app_menu(label)) << label;
  for (auto label : {"overlay-1", "Settings", "editor", "main", ""}) EXPECT_FALSE(shows_app_menu(label)) << label;
}

TEST(SymbolicIcon, EachAlphaLevelIsOnePathOfItsPixelRuns) {
  // 3 × 2: an opaque run of two, a clear pixel, then a half-covered pixel below.
  RgbaBitmap image{3, 2, {9, 9, 9, 255, 1, 2, 3, 255, 0, 0, 0, 0,  //
                          0, 0, 0, 0,   0, 0, 0, 0,   0, 0, 0, 128}};
  // Alpha 128 becomes 128 / 255 = 0.502, and full alpha needs no opacity attribute. The colour
  // bytes have no influence: both opaque pixels differ in colour yet share one black path.
  EXPECT_EQ(symbolic_svg(image),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"3\" height=\"2\" viewBox=\"0 0 3 2\">"
            "<path fill=\"#000\" d=\"M0 0h2v1h-2z\"/>"
            "<path fill=\"#000\" fill-opacity=\"0.502\" d=\"M2 1h1v1h-1z\"/></svg>\n");
  // A 4 × 4 image needs 64 bytes and gets 4. No path may be drawn then, not even for the one pixel
  // that is present.
  RgbaBitmap short_pixels{4, 4, {0, 0, 0, 255}};
  EXPECT_EQ(symbolic_svg(short_pixels).find("<path"), std::string::npos);
}

}  // namespace
}  // namespace kv::shell
