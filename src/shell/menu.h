#pragma once
// Menus as the shell builds them: the application menu bar (submenus of
// items) and the flat menu of a status-bar item. Plain values; the GTK side
// turns them into widgets.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "platform/accelerator.h"

namespace kv::shell {

// One of the program's own items: a click reaches the menu listeners with its id.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<platform::Accelerator> accelerator;
};

// The desktop's standard commands. They carry their own titles, keys and
// actions and never reach the menu listeners; the ones with no counterpart on
// this desktop (Services, Hide Others, Show All) are left out when shown.
enum class PredefinedItem {
  Separator,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  CloseWindow,
  Cut,
  Paste,
  SelectAll,
  Minimize,
  Zoom,
  BringAllToFront,
};

using MenuEntry = std::variant<MenuItem, PredefinedItem>;

struct Menu {
  std::vector<MenuEntry> entries;
};

struct Submenu {
  std::string text;
  Menu menu;
};

struct MenuBar {
  std::vector<Submenu> submenus;
};

// An item with an accelerator in the shell's syntax: modifiers, then a key,
// joined by "+" ("Cmd+Comma", "Shift+Cmd+S"); "Cmd" is the Control key here.
// Fails on an empty id or an accelerator that does not parse.
Result<MenuItem> menu_item(std::string id, std::string text, bool enabled = true,
                           std::optional<std::string_view> accelerator = std::nullopt);

// What a predefined item shows on this desktop: its title (Hide names the
// application) and its key, or nothing when it is left out.
struct PredefinedLook {
  std::string title;
  std::optional<platform::Accelerator> accelerator;
};
std::optional<PredefinedLook> predefined_look(PredefinedItem item, std::string_view app_name);

// The entries as shown: items left out dropped, and no separator at either
// end or next to another.
std::vector<MenuEntry> shown_entries(const Menu& menu);

// The windows that show the application menu bar: settings, updates, editors.
bool shows_app_menu(std::string_view window_label);

}  // namespace kv::shell
