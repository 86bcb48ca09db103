#pragma once
// The program's two menus, the application menu bar and the status-bar menu,
// and the two update items whose text follows the update status.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/app.h"
#include "shell/menu.h"
#include "updates/update_status.h"

namespace kv::app {

inline constexpr std::string_view kCheckForUpdatesText = "Check for Updates…";

// The update items and the text they all show. The label's lock is always
// released before the list's lock is taken; the list's lock is held while
// the items are relabelled, so two relabels never interleave.
class UpdateMenuItems {
 public:
  // The text a new item starts with ("Check for Updates…" when the label is new).
  std::string label_for_new_item();
  void add(std::string id);
  void relabel(shell::App& app, const updates::UpdateStatus& status);

 private:
  std::string& label(std::string_view first_text);  // under label_mutex_
  std::mutex label_mutex_;
  std::optional<std::string> label_;
  std::mutex items_mutex_;
  std::vector<std::string> items_;  // the shell finds an item by its id
};

UpdateMenuItems& update_menu_items(shell::App& app);  // the program's own (see the state map)

// What the update items say for a status.
std::string update_item_text(const updates::UpdateStatus& status);

Result<shell::MenuItem> make_menu_item(std::string_view id, std::string_view text,
                                       std::optional<std::string_view> accelerator = std::nullopt);
Result<shell::MenuItem> make_update_item(std::string_view id, UpdateMenuItems& items);

// After every change of the update status, from any thread.
void relabel_update_items(shell::App& app, const updates::UpdateStatus& status, UpdateMenuItems& items);

// Relabels the items on every "update-status" event from now on.
void follow_update_status(shell::App& app, UpdateMenuItems& items);

// The five submenus: Korvendal, File, Edit, View, Window.
Result<shell::MenuBar> app_menu(UpdateMenuItems& items);
Result<shell::Menu> tray_menu(UpdateMenuItems& items);

}  // namespace kv::app
