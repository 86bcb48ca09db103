// Builds a window: the toplevel, its page view with the scripts every page
// starts with, the overlay surface or the menu bar, and the signals that keep
// the shell's view of the window current.
#include "shell/gtk/page_bridge.h"
#include "shell/gtk/shell_impl.h"

namespace kv::shell::gtk {

namespace {

// Windows with the menu bar: the page gets every key first. WebKit answers a
// key asynchronously and hands one the page did not take (did not prevent)
// back to the window a second time; only then may a menu key act on it.
gboolean page_first_key_press(GtkWidget* widget, GdkEventKey* e, gpointer p) {
  auto* view = static_cast<GtkWidget*>(p);
  GtkWindow* window = GTK_WINDOW(widget);
  if (gtk_window_get_focus(window) != view) return FALSE;  // the menu bar has the keys: GTK's own order
  // X11 reports the Super key as a modifier of its own, while the page knows it
  // only as its meta key.
  if (e->state & GDK_SUPER_MASK) e->state = static_cast<GdkModifierType>(e->state | GDK_META_MASK);
  // WebKit hands a key the page did not take back as a copy, and marks the
  // view to let the next key pass by the page: the copy itself. GTK drops a
  // copy that comes back while the window is hidden (a capture hides this
  // window), so the mark stays and the next real key would miss the page. A
  // copy bears the time of a key handed to the page before, so a key newer
  // than all of those that comes straight back is given to the view once
  // more; a copy never is, nor a key without a time, which cannot be told
  // from its copy.
  gpointer newest = g_object_get_data(G_OBJECT(view), "kv-newest-key");
  const bool fresh =
      e->time != GDK_CURRENT_TIME && (!newest || static_cast<gint32>(e->time - GPOINTER_TO_UINT(newest)) > 0);
  if (fresh) g_object_set_data(G_OBJECT(view), "kv-newest-key", GUINT_TO_POINTER(e->time));
  if (gtk_window_propagate_key_event(window, e) || (fresh && gtk_window_propagate_key_event(window, e)))
    return TRUE;  // the page has it
  if (!gtk_window_activate_key(window, e)) gtk_bindings_activate_event(G_OBJECT(window), e);
  // Never back to the default handler: it would hand the key to the page again.
  return TRUE;
}

// Pages stay within the program: no navigation elsewhere, no new windows.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* req =
        webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    const char* uri = webkit_uri_request_get_uri(req);
    if (!uri || !std::string_view(uri).starts_with("korvendal://localhost/")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// No browser context menu.
gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

using UserScriptPtr = OwnedPtr<WebKitUserScript, webkit_user_script_unref>;

}  // namespace

Result<std::shared_ptr<Window>> GtkShell::Impl::build_main(const WindowOptions& o) {
  if (o.label.empty()) return fail("a window needs a label");
  if (find(o.label)) return fail("a window labelled " + o.label + " already exists");

  const bool overlay = o.kind == WindowKind::Overlay;
  // Overlays are override-redirect: placed exactly, above everything, and no
  // window-manager round trips on the way to the first paint.
  GtkWidget* win = gtk_window_new(overlay ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, o.title.c_str());
  gtk_window_set_default_size(gw, std::max(1, static_cast<int>(o.inner_size.width)),
                              std::max(1, static_cast<int>(o.inner_size.height)));
  if (o.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(o.min_size->width);
    geometry.min_height = static_cast<int>(o.min_size->height);
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (o.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (o.position) gtk_window_move(gw, static_cast<int>(o.position->x), static_cast<int>(o.position->y));
  gtk_window_set_resizable(gw, o.resizable);
  if (!o.minimizable || !o.maximizable) {
    // Named one by one: some window managers read no "all but" form.
    unsigned functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE | (o.resizable ? GDK_FUNC_RESIZE : 0) |
                         (o.minimizable ? GDK_FUNC_MINIMIZE : 0) | (o.maximizable ? GDK_FUNC_MAXIMIZE : 0);
    connect_signal_after<void(GtkWidget*)>(win, "realize", [functions](GtkWidget* widget) {
      gdk_window_set_functions(gtk_widget_get_window(widget), GdkWMFunction(functions));
    });
  }
  gtk_window_set_decorated(gw, o.decorations);
  gtk_window_set_keep_above(gw, o.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, o.skip_taskbar);
  gtk_window_set_focus_on_map(gw, o.focused);
  // An overlay's page is transparent over the backdrop painted in the same
  // window, so the window itself stays opaque: an alpha visual would only let
  // the page's transparency reach the screen, which without a compositor
  // shows as black.
  if (o.transparent && !overlay) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
  }

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  auto add_script = [&](const std::string& source, bool top_only) {
    UserScriptPtr s(webkit_user_script_new(
        source.c_str(), top_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), s.get());
  };
  add_script(window_label_script(o.label), true);
  if (ctx.config.global_page_api && ctx.injected_scripts)
    for (const auto& s : *ctx.injected_scripts) add_script(s, true);
  for (const auto& s : o.start_scripts) add_script(s.source, s.top_frame_only);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                            "user-content-manager", content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (!o.hardware_acceleration)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (o.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  auto data = std::make_unique<WindowData>();
  data->label = o.label;
  data->kind = o.kind;
  if (o.position) data->home = *o.position;
  data->window = win;
  data->view = view;
  WindowData* w = data.get();
  if (overlay) {
    attach_overlay_surface(*w, win, view);
    w->on_drag_released = o.on_drag_released;
    w->on_page_lost = o.on_page_lost;
  } else if (shows_app_menu(o.label)) {
    w->menu_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GObjectPtr<GtkAccelGroup> keys(gtk_accel_group_new());
    gtk_window_add_accel_group(gw, keys.get());
    w->menu_keys = keys.get();
    gtk_box_pack_end(GTK_BOX(w->menu_box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(win), w->menu_box);
    gtk_widget_show(w->menu_box);
    connect_function<page_first_key_press>(win, "key-press-event", view);
    w->page_size = o.inner_size;
    w->page_min_size = o.min_size;
    put_menu_bar(*w);
  } else {
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  }
  windows.emplace(o.label, std::move(data));
  by_view[view] = w;
  {
    std::lock_guard lock(labels_mutex);
    labels.insert(o.label);
  }

  connect_function<decide_policy>(view, "decide-policy", nullptr);
  connect_function<refuse_context_menu>(view, "context-menu", nullptr);
  const std::weak_ptr<Impl> weak = weak_from_this();
  connect_signal<void(WebKitWebView*, WebKitLoadEvent)>(
      view, "load-changed", [weak](WebKitWebView* v, WebKitLoadEvent event) {
        auto impl = weak.lock();
        auto it = impl ? impl->by_view.find(v) : decltype(impl->by_view)::iterator{};
        if (!impl || it == impl->by_view.end()) return;
        WindowData& wd = *it->second;
        if (event == WEBKIT_LOAD_STARTED) wd.page_loaded = false;
        if (event != WEBKIT_LOAD_FINISHED) return;
        wd.page_loaded = true;
        // What runs may destroy the window: keep nothing of it past here.
        for (auto& fn : std::exchange(wd.when_loaded, {})) fn();
      });
  connect_signal<void(WebKitWebView*, WebKitWebProcessTerminationReason)>(
      view, "web-process-terminated", [weak](WebKitWebView* v, WebKitWebProcessTerminationReason reason) {
        std::fprintf(stderr, "web process ended (%d); reloading the page\n", static_cast<int>(reason));
        auto impl = weak.lock();
        auto it = impl ? impl->by_view.find(v) : decltype(impl->by_view)::iterator{};
        std::function<void()> lost;
        if (impl && it != impl->by_view.end()) {
          it->second->page_loaded = false;
          lost = it->second->on_page_lost;
        }
        webkit_web_view_reload(v);
        if (lost) lost();
      });
  // Page calls through the web-process extension: the caller is this view,
  // and only the program's own pages are served.
  connect_signal<gboolean(WebKitWebView*, WebKitUserMessage*)>(
      view, "user-message-received", [weak](WebKitWebView* v, WebKitUserMessage* message) -> gboolean {
        if (!is_page_call(message)) return FALSE;
        auto impl = weak.lock();
        auto it = impl ? impl->by_view.find(v) : decltype(impl->by_view)::iterator{};
        if (!impl || it == impl->by_view.end()) {
          refuse_page_call(message, "the calling window is unknown");
        } else if (!shows_local_page(v)) {
          refuse_page_call(message, "only pages of Korvendal may call its commands");
        } else {
          WindowData& wd = *it->second;
          receive_page_call(message, wd.label, [&](Invocation inv, Responder r) {
            impl->handle_page_call(wd, std::move(inv), true, std::move(r));
          });
        }
        return TRUE;
      });
  connect_signal<gboolean(GtkWidget*, GdkEvent*)>(win, "delete-event",
                                                  [weak](GtkWidget* widget, GdkEvent*) -> gboolean {
                                                    auto impl = weak.lock();
                                                    if (!impl || impl->quitting) return FALSE;
                                                    for (auto& [label, wd] : impl->windows)
                                                      if (wd->window == widget) {
                                                        impl->request_close(*wd);
                                                        return TRUE;
                                                      }
                                                    return FALSE;
                                                  });
  connect_signal<void(GtkWidget*)>(win, "realize", [weak](GtkWidget* widget) {
    auto impl = weak.lock();
    if (!impl) return;
    for (auto& [label, wd] : impl->windows)
      if (wd->window == widget) {
        if (wd->ignore_cursor) impl->apply_input_shape(*wd);
        if (wd->crosshair)
          if (GdkWindow* g = gtk_widget_get_window(widget)) {
            GObjectPtr<GdkCursor> c(gdk_cursor_new_for_display(gdk_window_get_display(g), GDK_CROSSHAIR));
            gdk_window_set_cursor(g, c.get());
          }
      }
  });
  connect_signal<void(GtkWidget*)>(win, "destroy", [weak](GtkWidget* widget) {
    auto impl = weak.lock();
    if (!impl) return;
    for (auto& [label, wd] : impl->windows)
      if (wd->window == widget) {
        impl->on_window_destroyed(wd.get());
        return;
      }
  });

  std::string uri = std::string(kLocalOrigin) + "/" + (o.page.starts_with("/") ? o.page.substr(1) : o.page);
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (o.visible) gtk_widget_show(win);
  if (overlay) gtk_widget_realize(win);  // a window number before the first show
  return make_window_handle(weak_from_this(), o.label);
}

void GtkShell::Impl::put_menu_bar(WindowData& w) {
  if (!w.menu_box || !menus->has_bar()) return;
  const bool first = !w.menu_bar;
  if (w.menu_bar) gtk_widget_destroy(w.menu_bar);
  w.menu_bar = menus->build_bar(GTK_WINDOW(w.window), w.menu_keys, w.view);
  gtk_box_pack_start(GTK_BOX(w.menu_box), w.menu_bar, FALSE, FALSE, 0);
  // The page keeps the size it asked for: the window grows by the bar.
  int bar_height = 0;
  gtk_widget_get_preferred_height(w.menu_bar, nullptr, &bar_height);
  GtkWindow* gw = GTK_WINDOW(w.window);
  if (first) {
    gtk_window_set_default_size(gw, std::max(1, static_cast<int>(w.page_size.width)),
                                std::max(1, static_cast<int>(w.page_size.height)) + bar_height);
  }
  if (w.page_min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(w.page_min_size->width);
    geometry.min_height = static_cast<int>(w.page_min_size->height) + bar_height;
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
}

}  // namespace kv::shell::gtk
