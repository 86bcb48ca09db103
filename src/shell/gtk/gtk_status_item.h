#pragma once
// Status-bar items over libayatana-appindicator: a StatusNotifierItem where
// the desktop runs a watcher, an XEmbed tray icon where it does not.
//
// Neither form reports double clicks the same way, so each maps its own
// gesture onto the item's events:
// - tray icon: a real double click (any button). A left click waits out the
//   double-click time before the menu opens, so that a double click can be
//   told apart; a right click opens the menu at once.
// - StatusNotifierItem: the host's secondary activation (a middle click on
//   most panels) is reported as a double click of the middle button, and the
//   host's activation as a left click. The host shows the menu itself.
// Pointer enter, move and leave are reported by neither.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/status_item.h"

namespace kv::shell::gtk {

class GtkMenus;

class GtkStatusItems final : public StatusItems {
 public:
  // Icons are written into `icon_folder` (made when missing), where the
  // desktop reads them.
  GtkStatusItems(std::shared_ptr<GtkMenus> menus, std::string icon_folder);
  ~GtkStatusItems() override;

  Result<std::shared_ptr<StatusItem>> build(App& app, StatusItemOptions options) override;
  std::shared_ptr<StatusItem> get(std::string_view id) override;

  class Item;

 private:
  std::shared_ptr<GtkMenus> menus_;
  std::string icon_folder_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Item>, std::less<>> items_;
};

}  // namespace kv::shell::gtk
