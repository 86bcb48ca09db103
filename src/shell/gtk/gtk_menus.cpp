/*
 * Builds GTK menu widgets from the program's menu model and routes their clicks. A program item
 * sends its id through deliver() to the listeners, while a predefined item acts directly on the
 * window, page or window list captured when it was built. Widgets of program items are also kept
 * by id in items_, so set_text can change the model and the widgets already built together. Only
 * the listener list is behind a mutex; the model, items_ and the widgets belong to the GTK thread.
 */
#include "shell/gtk/gtk_menus.h"

#include <cstdio>

#include "platform/linux/glib_closures.h"
#include "platform/linux/x11_key_symbols.h"

namespace kv::shell::gtk {

using namespace glib;

namespace {

GdkModifierType modifiers_of(const platform::Accelerator& a) {
  int m = 0;
  if (a.has(platform::modifier::control)) m |= GDK_CONTROL_MASK;
  if (a.has(platform::modifier::shift)) m |= GDK_SHIFT_MASK;
  if (a.has(platform::modifier::alt)) m |= GDK_MOD1_MASK;
  if (a.has(platform::modifier::super)) m |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(m);
}

void add_key(GtkWidget* item, GtkAccelGroup* keys, const std::optional<platform::Accelerator>& a) {
  if (!keys || !a) return;
  // A key without an X11 symbol gives 0; the item then has no shortcut but can still be clicked.
  auto keyval = static_cast<guint>(platform::x11::key_symbol(a->key));
  if (keyval) gtk_widget_add_accelerator(item, "activate", keys, keyval, modifiers_of(*a), GTK_ACCEL_VISIBLE);
}

// What a predefined item does, with the window whose menu bar holds it.
struct PredefinedAction {
  PredefinedItem item;
  // Borrowed, like view. Both are null for a menu built outside a window's bar, where the actions
  // that need them do nothing.
  GtkWindow* window;
  WebKitWebView* view;
  std::function<std::vector<GtkWindow*>()> windows;
};

void run_predefined(const PredefinedAction& a) {
  switch (a.item) {
    case PredefinedItem::CloseWindow:
      if (a.window) gtk_window_close(a.window);
      break;
    case PredefinedItem::Cut:
      if (a.view) webkit_web_view_execute_editing_command(a.view, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case PredefinedItem::Paste:
      if (a.view) webkit_web_view_execute_editing_command(a.view, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case PredefinedItem::SelectAll:
      if (a.view) webkit_web_view_execute_editing_command(a.view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case PredefinedItem::Minimize:
      if (a.window) gtk_window_iconify(a.window);
      break;
    case PredefinedItem::Zoom:
      if (!a.window) break;
      if (gtk_window_is_maximized(a.window))
        gtk_window_unmaximize(a.window);
      else
        gtk_window_maximize(a.window);
      break;
    case PredefinedItem::Hide:
      // No application hiding on this desktop: every window goes to the taskbar.
      for (GtkWindow* w : a.windows()) gtk_window_iconify(w);
      break;
    case PredefinedItem::BringAllToFront:
      for (GtkWindow* w : a.windows())
        if (gtk_widget_get_visible(GTK_WIDGET(w))) gtk_window_present(w);
      break;
    // No Services menu here, and no hidden programs to show or hide others of.
    case PredefinedItem::Separator:
    case PredefinedItem::Services:
    case PredefinedItem::HideOthers:
    case PredefinedItem::ShowAll:
      break;
  }
}

// Without a compositing manager the page does not paint again what a closed
// menu covered by itself: once the menu is off the screen, it is asked to.
void repaint_page_soon(GtkWidget*, gpointer page) {
  // The page may be destroyed during the 30 ms wait, so the timer holds only a weak reference and
  // does nothing once the page has gone.
  timeout_once(30, [page = std::make_shared<WeakObject>(page)] {
    if (auto widget = page->get()) gtk_widget_queue_draw(GTK_WIDGET(widget.get()));
  });
}

void repaint_below_on_close(GtkWidget* menu, GtkWidget* page) {
  // Tied to page as well as menu: GLib drops the handler when page goes, so a later hide cannot
  // reach it.
  g_signal_connect_object(menu, "hide", G_CALLBACK(guarded<repaint_page_soon>), page, GConnectFlags(0));
}

}  // namespace

GtkMenus::GtkMenus(App& app, std::string app_name, std::function<std::vector<GtkWindow*>()> windows)
    : app_(&app), app_name_(std::move(app_name)), windows_(std::move(windows)) {}

// Bars already built keep their widgets; the new model counts for later build_bar calls.
void GtkMenus::set_bar(MenuBar bar) {
  bar_ = std::move(bar);
}

GtkWidget* GtkMenus::build_bar(GtkWindow* window, GtkAccelGroup* keys, WebKitWebView* view) {
  GtkWidget* bar = gtk_menu_bar_new();
  if (!bar_) return bar;
  const Target target{window, keys, view};
  for (const auto& sub : bar_->submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
    GtkWidget* menu = build_entries(sub.menu, target);
    if (view) repaint_below_on_close(menu, GTK_WIDGET(view));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  gtk_widget_show_all(bar);
  return bar;
}

GtkWidget* GtkMenus::build_menu(const Menu& menu) {
  // With an empty target there are no accelerators, and Cut or Minimize has no page or window to
  // act on, while Hide still reaches the windows through windows_.
  GtkWidget* m = build_entries(menu, Target{});
  gtk_widget_show_all(m);
  return m;
}

GtkWidget* GtkMenus::build_entries(const Menu& menu, const Target& target) {
  GtkWidget* m = gtk_menu_new();
  if (target.keys) gtk_menu_set_accel_group(GTK_MENU(m), target.keys);
  for (const auto& entry : shown_entries(menu)) {
    GtkWidget* item = std::holds_alternative<MenuItem>(entry)
                          ? program_item(std::get<MenuItem>(entry), target)
                          : predefined_item(std::get<PredefinedItem>(entry), target);
    // A predefined item without a look comes back null and is left out.
    if (item) gtk_menu_shell_append(GTK_MENU_SHELL(m), item);
  }
  return m;
}

GtkWidget* GtkMenus::program_item(const MenuItem& spec, const Target& target) {
  GtkWidget* item = gtk_menu_item_new_with_label(spec.text.c_str());
  gtk_widget_set_sensitive(item, spec.enabled);
  add_key(item, target.keys, spec.accelerator);
  // The widget can outlive this object, so the handler holds a weak reference and a click after
  // that does nothing. weak_from_this needs the object to be owned by a shared_ptr already.
  connect_signal<void(GtkMenuItem*)>(item, "activate", [weak = weak_from_this(), id = spec.id](GtkMenuItem*) {
    if (auto self = weak.lock()) self->deliver(id);
  });
  remember(spec.id, item);
  return item;
}

GtkWidget* GtkMenus::predefined_item(PredefinedItem which, const Target& target) {
  if (which == PredefinedItem::Separator) return gtk_separator_menu_item_new();
  auto look = predefined_look(which, app_name_);
  if (!look) return nullptr;
  GtkWidget* item = gtk_menu_item_new_with_label(look->title.c_str());
  add_key(item, target.keys, look->accelerator);
  // The action carries its own copy of windows_, so unlike a program item it does not need this
  // object when clicked.
  connect_signal<void(GtkMenuItem*)>(
      item, "activate", [action = PredefinedAction{which, target.window, target.view, windows_}](GtkMenuItem*) {
        run_predefined(action);
      });
  return item;
}

void GtkMenus::remember(const std::string& id, GtkWidget* item) {
  items_.emplace(id, item);
  // The entry must go with its widget, or set_text would write through a dangling pointer.
  // Matching by widget rather than id keeps the same item's widgets in other bars.
  connect_signal<void(GtkWidget*)>(item, "destroy", [weak = weak_from_this()](GtkWidget* w) {
    if (auto self = weak.lock()) std::erase_if(self->items_, [w](const auto& e) { return e.second == w; });
  });
}

Status GtkMenus::set_text(std::string_view id, const std::string& text) {
  // The model too: a bar built later (a window opened afterwards) starts
  // from the text last given.
  bool known = false;
  if (bar_)
    for (auto& sub : bar_->submenus)
      for (auto& entry : sub.menu.entries)
        if (auto* item = std::get_if<MenuItem>(&entry); item && item->id == id) {
          item->text = text;
          known = true;
        }
  auto [first, last] = items_.equal_range(id);
  // Either place is enough: an item in a bar not yet built has no widget but is known, and one
  // from build_menu may have only a widget.
  if (first == last && !known) return fail("no menu item with id " + std::string(id));
  for (auto it = first; it != last; ++it) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  return {};
}

void GtkMenus::listen(Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::move(listener));
}

void GtkMenus::deliver(const std::string& id) {
  if (!app_) return;
  std::vector<Listener> listeners;
  {
    // The list is copied and the lock let go before the calls, so a listener may itself call
    // listen() without deadlock; one added that way hears the next click.
    std::lock_guard lock(listeners_mutex_);
    listeners = listeners_;
  }
  for (auto& l : listeners) {
    // A std::exception from one listener is logged here, so the others still hear the click and it
    // does not unwind through GTK's C code.
    try {
      l(*app_, id);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "menu event %s failed: %s\n", id.c_str(), e.what());
    }
  }
}

}  // namespace kv::shell::gtk
