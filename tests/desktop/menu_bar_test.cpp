// The application menu bar in real windows: which windows carry it, its
// items and keys as GTK shows them, new texts from a worker, and clicks and
// key presses reaching the menu listeners on the main thread.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>

#include "../support/test_pages.h"
#include "app/menus.h"
#include "config/app_context.h"
#include "product_pages.h"
#include "shell/gtk/gtk_menus.h"
#include "shell/gtk/gtk_shell.h"
#include "xdotool.h"

// clang-format off
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// clang-format on

namespace kv::shell::gtk {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A failed create is recorded as a test failure and comes back as null, so a caller must assert on
// the pointer before using it.
std::unique_ptr<GtkShell> make_shell() {
  const config::PageTable& pages = test::test_page_table();
  auto ctx = config::build_app_context(pages, {}, injected::scripts());
  EXPECT_TRUE(ctx);
  auto shell = GtkShell::create(std::move(*ctx));
  EXPECT_TRUE(shell) << (shell ? "" : shell.error());
  return shell ? std::move(*shell) : nullptr;
}

// Null when no toplevel has the title. If two share it, the later one in GTK's list wins, so each
// window here gets a title of its own. Only the list is freed; the windows are borrowed.
GtkWindow* window_titled(const char* title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0) found = GTK_WINDOW(l->data);
  g_list_free(all);
  return found;
}

// Looks one level down: the bar is a direct child of the box that fills the window. A null window,
// or one whose child is not a box, gives null just as a box without a bar does.
GtkWidget* menu_bar_of(GtkWindow* window) {
  GtkWidget* child = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  if (!child || !GTK_IS_BOX(child)) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(child));
  GtkWidget* bar = nullptr;
  for (GList* l = kids; l; l = l->next)
    if (GTK_IS_MENU_BAR(l->data)) bar = GTK_WIDGET(l->data);
  g_list_free(kids);
  return bar;
}

// "label|key" per item as the user sees it, "-" for a separator.
Lines items_of(GtkWidget* menu_shell) {
  Lines out;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(menu_shell));
  for (GList* l = kids; l; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.push_back("-");
      continue;
    }
    std::string line = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    line += "|";
    // The caller frees this list but not the closures in it. An item without a shortcut has an
    // empty list, so its line ends at the bar, as in "Zoom|".
    GList* closures = gtk_widget_list_accel_closures(item);
    for (GList* c = closures; c; c = c->next) {
      auto* closure = static_cast<GClosure*>(c->data);
      // The closure does not carry its key, so its accel group is searched for the entry with this
      // very closure. The returned key belongs to the group; only the label text made from it is
      // freed.
      GtkAccelKey* key = gtk_accel_group_find(
          gtk_accel_group_from_accel_closure(closure),
          [](GtkAccelKey*, GClosure* candidate, gpointer wanted) -> gboolean { return candidate == wanted; }, closure);
      if (key) {
        gchar* text = gtk_accelerator_get_label(key->accel_key, key->accel_mods);
        line += text;
        g_free(text);
      }
    }
    g_list_free(closures);
    out.push_back(line);
  }
  g_list_free(kids);
  return out;
}

// Counts from 0 along the bar, so 1 is File and 4 is Window. An index past the end gives null.
GtkWidget* submenu(GtkWidget* bar, std::size_t index) {
  GList* kids = gtk_container_get_children(GTK_CONTAINER(bar));
  GtkWidget* top = GTK_WIDGET(g_list_nth_data(kids, static_cast<guint>(index)));
  g_list_free(kids);
  return top ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)) : nullptr;
}

// Returns once xdotool has exited. The key has been sent by then, but GTK may not have handled it
// yet, so callers go on to poll for its effect. A fatal failure here leaves only this helper, not
// the test.
void run_xdotool(std::vector<std::string> args) {
  pid_t pid = test::spawn_xdotool(std::move(args));
  ASSERT_NE(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(MenuBar, SettingsWindowsCarryItItemsRelabelAndClicksReachTheListeners) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  // Guards clicks and all_on_main: the listener writes them while the worker polls through
  // clicked.
  std::mutex mutex;
  Lines clicks;
  bool all_on_main = true;
  shell->listen_menu_events([&](App& app, const std::string& id) {
    std::lock_guard lock(mutex);
    clicks.push_back(id);
    all_on_main = all_on_main && app.on_main_thread();
  });
  auto clicked = [&](const std::string& id) {
    std::lock_guard lock(mutex);
    return std::find(clicks.begin(), clicks.end(), id) != clicks.end();
  };

  app::UpdateMenuItems updates;
  std::map<std::string, Lines> seen;
  Status relabelled, unknown;
  int code = shell->run([&](App& app) -> Status {
    // Ends the loop if the scenario hangs; the exit code check after run then fails on 99.
    app.tasks().spawn_after(60s, [&app] { app.exit(99); });
    auto bar = app::app_menu(updates);
    if (!bar) return fail(bar.error());
    if (auto ok = app.set_app_menu(std::move(*bar)); !ok) return ok;
    for (const char* label : {"plain", "settings"}) {  // the settings window last, to keep the focus
      WindowOptions o;
      o.label = label;
      o.focused = o.label == "settings";
      o.title = std::string("menu test ") + label;
      o.page = "index.html";
      o.inner_size = {500, 300};
      if (auto w = app.build_window(o); !w) return fail(w.error());
    }
    // The scenario sleeps and waits, so it runs on a worker while the main loop stays free to
    // handle what it posts. It may outlive this setup callback, so what it shares by reference
    // lives in the test body, outside run.
    app.tasks().spawn([&] {
      auto settings = app.get_window("settings");
      settings->set_focus();
      // Waits at most about 4 seconds (200 × 20 ms). Running out does not stop the scenario; the
      // outcome goes into seen and is checked after run.
      for (int i = 0; i < 200 && !settings->is_focused(); ++i) app.tasks().sleep_for(20ms);
      app.tasks().sleep_for(300ms);  // the window manager has settled
      seen["focused"] = {settings->is_focused() ? "yes" : "no"};

      // Given before the items are read below, so the snapshot must already show the new text. The
      // id on the next line matches no item and must come back as an error.
      relabelled = app.set_menu_item_text("m-updates", "Update Available: v9.0.0…");
      unknown = app.set_menu_item_text("nope", "x");

      std::atomic<bool> looked{false};
      // GTK widgets may only be touched on the main thread, so the reading is posted there and the
      // worker waits for the flag.
      app.post([&] {
        GtkWidget* bar = menu_bar_of(window_titled("menu test settings"));
        seen["plain"] = {menu_bar_of(window_titled("menu test plain")) ? "has a bar" : "no bar"};
        if (bar) {
          seen["bar"] = items_of(bar);
          seen["Korvendal"] = items_of(submenu(bar, 0));
          seen["File"] = items_of(submenu(bar, 1));
          seen["Edit"] = items_of(submenu(bar, 2));
          seen["Window"] = items_of(submenu(bar, 4));
          // A click as GTK makes it when the user picks the item.
          GList* kids = gtk_container_get_children(GTK_CONTAINER(submenu(bar, 1)));
          // The first child of File is Capture Region, so this puts m-capture first in clicks.
          gtk_menu_item_activate(GTK_MENU_ITEM(kids->data));
          g_list_free(kids);
        }
        // Set last, so that a worker that sees the flag also sees everything written to seen
        // before it.
        looked = true;
      });
      for (int i = 0; i < 200 && !looked; ++i) app.tasks().sleep_for(10ms);

      // A window opened after the new text was given starts with it, and
      // its page gets the asked size below the bar, also at the least size.
      WindowOptions later;
      later.label = "editor-1";
      later.focused = false;
      later.title = "menu test later";
      later.page = "index.html";
      later.inner_size = {500, 300};
      later.min_size = Size{400, 250};
      (void)app.build_window(later);
      // Gives the web view's size as "500x300", or an empty string while the window is missing or
      // not yet mapped. The posted closure writes to this call's locals, so the call must wait
      // until it has run; on the main thread it would wait for itself.
      auto page_size = [&]() {
        std::string size;
        std::atomic<bool> done{false};
        app.post([&] {
          GtkWindow* win = window_titled("menu test later");
          if (GtkWidget* box = win ? gtk_bin_get_child(GTK_BIN(win)) : nullptr; box && gtk_widget_get_mapped(box)) {
            GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
            for (GList* l = kids; l; l = l->next)
              if (WEBKIT_IS_WEB_VIEW(l->data))
                size = std::to_string(gtk_widget_get_allocated_width(GTK_WIDGET(l->data))) + "x" +
                       std::to_string(gtk_widget_get_allocated_height(GTK_WIDGET(l->data)));
            g_list_free(kids);
            // Taken only on the first look that finds a bar; later polls leave it alone.
            if (GtkWidget* bar = menu_bar_of(win); bar && seen["later"].empty())
              seen["later"] = items_of(submenu(bar, 0));
          }
          done = true;
        });
        while (!done) app.tasks().sleep_for(5ms);
        return size;
      };
      // Layout settles over several turns of the main loop, so the size is polled, then read once
      // more for the record.
      for (int i = 0; i < 500 && page_size() != "500x300"; ++i) app.tasks().sleep_for(20ms);
      seen["page size"] = {page_size()};
      // Asks for far less than the least size. The page must stop at 400x250, with the bar's
      // height on top of that.
      app.post([] { gtk_window_resize(window_titled("menu test later"), 100, 100); });
      for (int i = 0; i < 500 && page_size() != "400x250"; ++i) app.tasks().sleep_for(20ms);
      seen["least page size"] = {page_size()};
      app.get_window("editor-1")->destroy();
      // xdotool's keys go to the focused window, so settings needs the focus back before they are
      // pressed.
      settings->set_focus();
      for (int i = 0; i < 200 && !settings->is_focused(); ++i) app.tasks().sleep_for(20ms);

      run_xdotool({"key", "--clearmodifiers", "ctrl+shift+s"});
      // Waiting for each key's event before sending the next fixes the order that the exact
      // comparison of clicks relies on.
      for (int i = 0; i < 200 && !clicked("m-save-as"); ++i) app.tasks().sleep_for(10ms);
      run_xdotool({"key", "--clearmodifiers", "ctrl+q"});
      for (int i = 0; i < 200 && !clicked("m-quit"); ++i) app.tasks().sleep_for(10ms);
      app.exit(0);
    });
    return {};
  });

  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen["focused"], Lines{"yes"});
  EXPECT_EQ(seen["plain"], Lines{"no bar"});
  EXPECT_EQ(seen["bar"], (Lines{"Korvendal|", "File|", "Edit|", "View|", "Window|"}));
  EXPECT_EQ(seen["Korvendal"], (Lines{"About Korvendal|", "-", "Update Available: v9.0.0…|", "-", "Settings…|Ctrl+,",
                                      "-", "Hide Korvendal|", "-", "Quit Korvendal|Ctrl+Q"}));
  EXPECT_EQ(seen["File"], (Lines{"Capture Region|", "Open Image in Editor…|Ctrl+O", "-", "Save|Ctrl+S",
                                 "Save As…|Shift+Ctrl+S", "-", "Close Window|Ctrl+W"}));
  EXPECT_EQ(seen["Edit"], (Lines{"Undo|Ctrl+Z", "Redo|Shift+Ctrl+Z", "-", "Cut|Ctrl+X", "Copy|Ctrl+C", "Paste|Ctrl+V",
                                 "Select All|Ctrl+A"}));
  EXPECT_EQ(seen["Window"], (Lines{"Minimize|Ctrl+M", "Zoom|", "-", "Bring All to Front|"}));
  // Equal lists mean the window built later already had the replaced update text.
  EXPECT_EQ(seen["later"], seen["Korvendal"]);
  EXPECT_EQ(seen["page size"], Lines{"500x300"});
  EXPECT_EQ(seen["least page size"], Lines{"400x250"});
  EXPECT_TRUE(relabelled);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no menu item with id nope");
  // Compares the whole list, so a doubled or stray event fails as well as a lacking one.
  EXPECT_EQ(clicks, (Lines{"m-capture", "m-save-as", "m-quit"}));
  EXPECT_TRUE(all_on_main);
}

// A menu's items hold its menus weakly and reach the shell only while it is
// there: an item still on the screen after either has gone does nothing.
TEST(MenuBar, ItemsOutlivingTheShellOrTheirMenusReachNobody) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  struct Case {
    const char* what;
    // Takes the pointer by reference so that a case can reset the test's own owner and not a copy.
    void (*go)(std::shared_ptr<GtkMenus>&);
  };
  const Case cases[] = {
      {"the shell goes", [](std::shared_ptr<GtkMenus>& menus) { menus->detach(); }},
      {"the menus go", [](std::shared_ptr<GtkMenus>& menus) { menus.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lines heard;
    auto menus = std::make_shared<GtkMenus>(*shell, "Korvendal", [] { return std::vector<GtkWindow*>{}; });
    menus->listen([&](App&, const std::string& id) { heard.push_back(id); });
    GtkWidget* menu = menus->build_menu(Menu{{MenuItem{"m-capture", "Capture Region", true, std::nullopt}}});
    // Takes over the floating reference, so the menu and its item stay alive after the menus
    // object is gone.
    g_object_ref_sink(menu);
    GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
    ASSERT_EQ(g_list_length(kids), 1u);
    auto* item = GTK_MENU_ITEM(kids->data);
    g_list_free(kids);

    gtk_menu_item_activate(item);
    EXPECT_EQ(heard, Lines{"m-capture"});
    c.go(menus);
    // Were the item still connected, heard would now hold m-capture twice.
    gtk_menu_item_activate(item);
    EXPECT_EQ(heard, Lines{"m-capture"});
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
}

}  // namespace
}  // namespace kv::shell::gtk
