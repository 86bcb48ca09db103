#pragma once
// Menus over GTK: the application menu bar of every window that carries one,
// and the menus of status-bar items, built from the shell's menu model. The
// program's items are found by id (for new texts) and their clicks reach the
// application-wide menu listeners. Main thread unless noted.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace kv::shell::gtk {

// Held by shared pointer: the menu items' callbacks hold it weakly.
class GtkMenus : public std::enable_shared_from_this<GtkMenus> {
 public:
  using Listener = std::function<void(App&, const std::string& id)>;

  // `windows` lists the program's ordinary windows, for the items that act on all of them.
  GtkMenus(App& app, std::string app_name, std::function<std::vector<GtkWindow*>()> windows);
  GtkMenus(const GtkMenus&) = delete;
  GtkMenus& operator=(const GtkMenus&) = delete;

  void set_bar(MenuBar bar);
  bool has_bar() const { return bar_.has_value(); }
  // A menu bar for `window`, its keys added to `keys`; the editing items act on `view`.
  GtkWidget* build_bar(GtkWindow* window, GtkAccelGroup* keys, WebKitWebView* view);
  // A menu of the program's items and separators (the status-bar menu).
  GtkWidget* build_menu(const Menu& menu);

  Status set_text(std::string_view id, const std::string& text);

  // Any thread.
  void listen(Listener listener);
  void deliver(const std::string& id);

  // The shell is going away: clicks reach nobody from here on.
  void detach() { app_ = nullptr; }

 private:
  struct Target {
    GtkWindow* window = nullptr;
    GtkAccelGroup* keys = nullptr;
    WebKitWebView* view = nullptr;
  };
  GtkWidget* build_entries(const Menu& menu, const Target& target);
  GtkWidget* program_item(const MenuItem& item, const Target& target);
  GtkWidget* predefined_item(PredefinedItem item, const Target& target);
  void remember(const std::string& id, GtkWidget* item);

  App* app_;
  std::string app_name_;
  std::function<std::vector<GtkWindow*>()> windows_;
  std::optional<MenuBar> bar_;
  std::multimap<std::string, GtkWidget*, std::less<>> items_;  // every live item by id
  std::mutex listeners_mutex_;
  std::vector<Listener> listeners_;
};

}  // namespace kv::shell::gtk
