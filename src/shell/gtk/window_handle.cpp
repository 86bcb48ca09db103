// The window handle the program holds: a label and the shell, never the
// window itself, so a handle outliving its window does nothing.

#include "shell/gtk/shell_impl.h"
// After the shell's headers: Xlib's Status macro would rename kv::Status.
#include <gdk/gdkx.h>
#undef Status

namespace kv::shell::gtk {

namespace {

// A window by label; every operation hops to the main thread.
class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(std::weak_ptr<GtkShell::Impl> impl, std::string label)
      : impl_(std::move(impl)), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  // Showing also undoes parking, since hide() and set_alpha() may have parked an overlay instead
  // of unmapping it; for such a window gtk_widget_show alone would change nothing.
  void show() override {
    with([](GtkShell::Impl& i, WindowData& w) {
      gtk_widget_show(w.window);
      // Moved once mapped: a move while unmapped may not reach the window system.
      if (w.parked) i.unpark(w);
      if (w.kind == WindowKind::Overlay) paint_backdrop_at_once(w);
    });
  }
  void hide() override {
    with([](GtkShell::Impl& i, WindowData& w) {
      // An overlay on show is parked rather than hidden, so is_visible() has to look at parked as
      // well as GTK's own flag. An overlay that is not shown takes the plain branch, where hiding
      // does nothing.
      if (w.kind == WindowKind::Overlay && gtk_widget_get_visible(w.window))
        i.park(w);
      else
        gtk_widget_hide(w.window);
    });
  }
  void unminimize() override {
    with([](GtkShell::Impl&, WindowData& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  void set_focus() override {
    with([](GtkShell::Impl&, WindowData& w) {
      GdkWindow* gw = gtk_widget_get_window(w.window);
      if (w.kind == WindowKind::Overlay) {
        // The window manager does not manage overlays: take the focus directly.
        if (gw && gdk_window_is_visible(gw)) {
          GdkDisplay* d = gdk_window_get_display(gw);
          // The visibility test reads GDK's own record, which can be behind the X server. If the
          // window is not viewable when the request arrives, the server answers with an error, and
          // outside a trap GDK's error handler would end the program.
          gdk_x11_display_error_trap_push(d);
          XSetInputFocus(gdk_x11_display_get_xdisplay(d), gdk_x11_window_get_xid(gw), RevertToParent, CurrentTime);
          gdk_x11_display_error_trap_pop_ignored(d);
        }
        // Separate from the X focus above: this picks the widget inside the window that gets the
        // keys, so it is done even when the overlay is not visible yet.
        gtk_widget_grab_focus(GTK_WIDGET(w.view));
        return;
      }
      // Window managers compare this time with the user's last action and may refuse the focus to
      // an older or missing one. The call comes from the program, not from an input event, so a
      // fresh time is asked of the server; a window not yet realized has nothing to ask with and
      // passes GDK_CURRENT_TIME.
      guint32 time = gw ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
      gtk_window_present_with_time(GTK_WINDOW(w.window), time);
      if (gw) gdk_window_focus(gw, time);
    });
  }
  void close() override {
    // The same road as the window manager's close button: a delete event.
    with([](GtkShell::Impl&, WindowData& w) { gtk_window_close(GTK_WINDOW(w.window)); });
  }
  // Sends no delete event, so request_close is not asked; the "destroy" handler connected in
  // build_main still runs and reports to on_window_destroyed.
  void destroy() override {
    with([](GtkShell::Impl&, WindowData& w) { gtk_widget_destroy(w.window); });
  }
  void set_title(std::string title) override {
    with([title = std::move(title)](GtkShell::Impl&, WindowData& w) {
      gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
    });
  }
  void set_size(Size s) override {
    with([s](GtkShell::Impl&, WindowData& w) {
      // The page keeps the size asked for, as at the build: the window grows by the bar.
      int bar_height = 0;
      if (w.menu_bar) {
        gtk_widget_get_preferred_height(w.menu_bar, nullptr, &bar_height);
        w.page_size = s;
      }
      // GTK refuses sizes below 1, hence the floor. A request for 800 by 600 with a bar 30 high
      // resizes the window to 800 by 630; without a bar the height stays 600.
      gtk_window_resize(GTK_WINDOW(w.window), std::max(1, static_cast<int>(s.width)),
                        std::max(1, static_cast<int>(s.height)) + bar_height);
    });
  }
  void set_position(Point p) override {
    with([p](GtkShell::Impl&, WindowData& w) {
      // The position is recorded even while the window is parked, but the move is left out then,
      // as it would bring a window back that is meant to be out of sight.
      w.home = p;
      if (!w.parked) gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(p.x), static_cast<int>(p.y));
    });
  }
  void set_ignore_cursor_events(bool ignore) override {
    with([ignore](GtkShell::Impl& i, WindowData& w) {
      w.ignore_cursor = ignore;
      // Once the pointer passes through, this window cannot follow a drag to its release, so one
      // in progress is forgotten. The flag itself stays in the window's data, where the realize
      // handler in build_main reads it again.
      if (ignore) {
        w.drag_anchor.reset();
        w.first_dim = 0;
      }
      i.apply_input_shape(w);
    });
  }
  void eval(std::string script) override {
    with([script = std::move(script)](GtkShell::Impl& i, WindowData& w) { i.eval_in(w, script); });
  }
  // Does not go through with(), which drops its work silently when the label is no longer found:
  // here the caller waits for an answer, and a window gone by then gives false.
  void eval_then(std::string script, std::function<void(bool)> answer) override {
    auto impl = impl_.lock();
    if (!impl) return;
    impl->post([weak = impl_, label = label_, script = std::move(script), answer = std::move(answer)]() mutable {
      auto i = weak.lock();
      WindowData* w = i ? i->find(label) : nullptr;
      if (!w) return answer(false);
      run_in_page(w->view, script, std::move(answer));
    });
  }
  void when_page_loaded(std::function<void()> fn) override {
    with([fn = std::move(fn)](GtkShell::Impl&, WindowData& w) {
      // The flag and the queue belong to the load-changed handler in build_main, which clears the
      // flag when a load starts and empties the queue when it finishes. A function given during a
      // reload therefore waits for the new page, and a queued one runs once. It may destroy the
      // window, so w must not be used after fn().
      if (w.page_loaded)
        fn();
      else
        w.when_loaded.push_back(fn);
    });
  }
  bool is_visible() override {
    return ask([](WindowData& w) { return gtk_widget_get_visible(w.window) && !w.parked; });
  }
  void order_back() override {
    with([](GtkShell::Impl&, WindowData& w) {
      GtkWindow* gw = GTK_WINDOW(w.window);
      gboolean focus_on_map = gtk_window_get_focus_on_map(gw);
      // Lets the window appear behind the others without taking the focus; the former setting is
      // put back for later shows. Lowering comes after the show, because a window never realized
      // has no GdkWindow before it.
      gtk_window_set_focus_on_map(gw, FALSE);
      gtk_widget_show(w.window);
      gtk_window_set_focus_on_map(gw, focus_on_map);
      if (GdkWindow* g = gtk_widget_get_window(w.window)) gdk_window_lower(g);
    });
  }
  void raise() override {
    with([](GtkShell::Impl&, WindowData& w) {
      if (GdkWindow* g = gtk_widget_get_window(w.window)) gdk_window_raise(g);
    });
  }
  void set_alpha(double alpha) override {
    with([alpha](GtkShell::Impl& i, WindowData& w) {
      // Without a compositor only 0 or less has an effect: 0.5 and 1 change nothing, nor do they
      // bring back a window that 0 took away. That takes show().
      if (gdk_screen_is_composited(gtk_widget_get_screen(w.window))) {
        gtk_widget_set_opacity(w.window, alpha);
      } else if (alpha <= 0) {
        // Without a compositor, invisible means off the screen.
        if (w.kind == WindowKind::Overlay)
          i.park(w);
        else
          gtk_widget_hide(w.window);
      }
    });
  }
  void set_backdrop(std::optional<Backdrop> backdrop) override {
    with([backdrop = std::move(backdrop)](GtkShell::Impl&, WindowData& w) {
      set_overlay_backdrop(w, std::move(backdrop));
    });
  }
  void set_crosshair_cursor(bool on) override {
    with([on](GtkShell::Impl&, WindowData& w) {
      // Remembered first, because a window not yet realized has no GdkWindow to carry a cursor;
      // the realize handler in build_main then sets it. Turning it off passes a null cursor, which
      // makes the window use its parent's.
      w.crosshair = on;
      GdkWindow* g = gtk_widget_get_window(w.window);
      if (!g) return;
      GObjectPtr<GdkCursor> cursor(on ? gdk_cursor_new_for_display(gdk_window_get_display(g), GDK_CROSSHAIR) : nullptr);
      gdk_window_set_cursor(g, cursor.get());
    });
  }
  // Gives 0 when the window is gone or not realized. build_main realizes overlays at once, so
  // theirs is known before the first show.
  std::uint32_t native_id() override {
    auto impl = impl_.lock();
    if (!impl) return 0;
    return impl->invoke(
        [weak = impl_, label = label_]() -> std::uint32_t {
          auto i = weak.lock();
          WindowData* w = i ? i->find(label) : nullptr;
          GdkWindow* g = w ? gtk_widget_get_window(w->window) : nullptr;
          return g ? static_cast<std::uint32_t>(gdk_x11_window_get_xid(g)) : 0u;
        },
        0u);
  }
  bool is_focused() override {
    return ask([](WindowData& w) { return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.window))); });
  }

 private:
  // The work holds the shell weakly, so waiting work does not keep it alive, and looks the label
  // up again when it runs, as the window may have been destroyed since the call. The WindowData
  // reference is good only during fn and must not be stored.
  template <typename F>
  void with(F fn) {
    auto impl = impl_.lock();
    if (!impl) return;
    impl->post([weak = impl_, label = label_, fn = std::move(fn)] {
      auto i = weak.lock();
      if (!i) return;
      if (WindowData* w = i->find(label)) fn(*i, *w);
    });
  }
  // Like with(), but brings a value back to the caller. False means either "no" or that the window
  // or shell is gone; callers cannot tell which.
  bool ask(std::function<bool(WindowData&)> fn) {
    auto impl = impl_.lock();
    if (!impl) return false;
    return impl->invoke(
        [weak = impl_, label = label_, fn = std::move(fn)] {
          auto i = weak.lock();
          if (!i) return false;
          WindowData* w = i->find(label);
          return w ? fn(*w) : false;
        },
        false);
  }

  std::weak_ptr<GtkShell::Impl> impl_;
  std::string label_;
};

}  // namespace

std::shared_ptr<Window> make_window_handle(std::weak_ptr<GtkShell::Impl> impl, std::string label) {
  return std::make_shared<GtkWindowHandle>(std::move(impl), std::move(label));
}

}  // namespace kv::shell::gtk
