/*
 * Builds and checks menu entries before a menu is made from them. Predefined items get their text
 * and shortcut from predefined_look, and its empty result marks those with nothing to show here;
 * shown_entries relies on that to drop them and then tidies the separators left behind.
 */
#include "shell/menu.h"

namespace kv::shell {

namespace {

platform::Accelerator control(platform::Key key) {
  return {platform::modifier::control, key};
}

bool is_separator(const MenuEntry& e) {
  const auto* p = std::get_if<PredefinedItem>(&e);
  return p && *p == PredefinedItem::Separator;
}

}  // namespace

Result<MenuItem> menu_item(std::string id, std::string text, bool enabled,
                           std::optional<std::string_view> accelerator) {
  if (id.empty()) return fail("a menu item needs an id");
  MenuItem item{std::move(id), std::move(text), enabled, std::nullopt};
  if (accelerator) {
    auto parsed = platform::parse_accelerator(*accelerator);
    // Uses item.id because id has already been moved from.
    if (!parsed) return fail("menu item " + item.id + ": " + parsed.error());
    item.accelerator = *parsed;
  }
  return item;
}

std::optional<PredefinedLook> predefined_look(PredefinedItem item, std::string_view app_name) {
  using platform::Key;
  switch (item) {
    case PredefinedItem::Separator:
      return PredefinedLook{"", std::nullopt};
    // No look at all, unlike a look without a shortcut: shown_entries leaves these out.
    case PredefinedItem::Services:
    case PredefinedItem::HideOthers:
    case PredefinedItem::ShowAll:
      return std::nullopt;
    case PredefinedItem::Hide:
      return PredefinedLook{"Hide " + std::string(app_name), std::nullopt};
    case PredefinedItem::CloseWindow:
      return PredefinedLook{"Close Window", control(Key::KeyW)};
    case PredefinedItem::Cut:
      return PredefinedLook{"Cut", control(Key::KeyX)};
    case PredefinedItem::Paste:
      return PredefinedLook{"Paste", control(Key::KeyV)};
    case PredefinedItem::SelectAll:
      return PredefinedLook{"Select All", control(Key::KeyA)};
    case PredefinedItem::Minimize:
      return PredefinedLook{"Minimize", control(Key::KeyM)};
    case PredefinedItem::Zoom:
      return PredefinedLook{"Zoom", std::nullopt};
    case PredefinedItem::BringAllToFront:
      return PredefinedLook{"Bring All to Front", std::nullopt};
  }
  return std::nullopt;
}

std::vector<MenuEntry> shown_entries(const Menu& menu) {
  std::vector<MenuEntry> out;
  for (const auto& e : menu.entries) {
    // The name does not matter here, only whether there is a look.
    if (const auto* p = std::get_if<PredefinedItem>(&e); p && !predefined_look(*p, "")) continue;
    // Compared with what was kept, not with the input, so separators around a dropped entry merge:
    // Cut, Separator, Services, Separator, Paste becomes Cut, Separator, Paste.
    if (is_separator(e) && (out.empty() || is_separator(out.back()))) continue;
    out.push_back(e);
  }
  // The loop leaves no two separators in a row, so removing one is enough.
  if (!out.empty() && is_separator(out.back())) out.pop_back();
  return out;
}

bool shows_app_menu(std::string_view window_label) {
  // build_main asks this to decide whether a window gets a menu box and key handling. "editor-1"
  // matches, plain "editor" does not.
  return window_label == "settings" || window_label == "updater" || window_label.starts_with("editor-");
}

}  // namespace kv::shell
