#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>

#include "shell/gtk/page_bridge.h"
#include "shell/gtk/paint_memory.h"
#include "shell/gtk/shell_impl.h"
// After the shell's headers: Xlib's Status macro would rename kv::Status.
#include <gdk/gdkx.h>
#undef Status
#include "platform/user_folders.h"

namespace kv::shell::gtk {

namespace {

// Where the pages' storage lives: the user's XDG folder, or GLib's when there
// is no home folder at all.
std::string storage_folder(platform::XdgBase base, const char* without_home) {
  return (platform::xdg_base_folder(base).value_or(without_home) / "korvendal").string();
}

}  // namespace

void GtkShell::Impl::emit_main(std::string_view event, const nlohmann::json& payload) {
  for (auto& [label, w] : windows) dispatch_to(*w, event, payload);
  std::vector<std::function<void(const nlohmann::json&)>> natives;
  {
    std::lock_guard lock(native_listeners_mutex);
    auto [a, b] = native_listeners.equal_range(event);
    for (auto it = a; it != b; ++it) natives.push_back(it->second);
  }
  for (auto& fn : natives) fn(payload);
}

void GtkShell::Impl::raise_run_event(RunEvent& ev) {
  RunEventHandler handler;
  {
    std::lock_guard lock(handlers_mutex);
    handler = run_handler;
  }
  if (handler) handler(*owner, ev);
}

void GtkShell::Impl::request_exit(std::optional<int> code) {
  if (quitting) return;
  RunEvent ev;
  ev.kind = RunEvent::Kind::ExitRequested;
  ev.exit_code = code;
  raise_run_event(ev);
  if (ev.exit_prevented) return;
  quitting = true;
  exit_code = code.value_or(0);
  if (loop_running) gtk_main_quit();
}

void GtkShell::Impl::request_close(WindowData& w) {
  if (w.listens(kCloseRequestedEvent)) {
    dispatch_to(w, kCloseRequestedEvent, nullptr);
    return;
  }
  gtk_widget_destroy(w.window);
}

void GtkShell::Impl::on_window_destroyed(WindowData* w) {
  std::string label = w->label;
  // Handlers that hold the data itself go with it: the widgets may outlive it
  // while something still holds a reference on them.
  for (gpointer widget :
       {static_cast<gpointer>(w->window), static_cast<gpointer>(w->view), static_cast<gpointer>(w->backdrop_area)})
    if (widget) g_signal_handlers_disconnect_by_data(widget, w);
  by_view.erase(w->view);
  windows.erase(label);
  {
    std::lock_guard lock(labels_mutex);
    labels.erase(label);
  }
  WindowEventHandler handler;
  {
    std::lock_guard lock(handlers_mutex);
    handler = window_handler;
  }
  if (handler) handler(*owner, WindowEvent{WindowEvent::Kind::Destroyed, label});
  // Overlays too: the next capture's first picture comes from the server's
  // copy of its frame, not through a pool (see paint_backdrop_at_once).
  trim_paint_memory_soon();
  if (windows.empty() && !quitting && loop_running) request_exit(std::nullopt);
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(config::AppContext context,
                                                   std::optional<std::string> web_extensions) {
  if (!context.pages) return fail("the shell needs a page table");
  // WebKit's memory-pressure monitor reads the system's memory figures every
  // one to five seconds for as long as the program runs, which is most of its
  // idle CPU time. Set before any thread starts that might read the
  // environment; a value the user set stays.
  setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  // The web process's script heap is small: a collection with one marking
  // thread per core spends more time handing work between them than
  // marking, and the collection that follows start-up was most of what the
  // web process used in its first idle minute. Its processes inherit this.
  setenv("JSC_numberOfGCMarkers", "1", 0);
  // Every extra painting thread of the web process keeps a GL context and
  // its caches for as long as the process lives, idle or not. The program's
  // pages paint no faster with more than one (measured at 4K).
  setenv("WEBKIT_SKIA_GPU_PAINTING_THREADS", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return fail("Korvendal needs an X11 session");

  auto impl = std::make_shared<Impl>();
  impl->ctx = std::move(context);
  impl->main_thread = std::this_thread::get_id();

  // Page storage persists under the user's data folder.
  const std::string data_folder = storage_folder(platform::XdgBase::Data, g_get_user_data_dir());
  const std::string cache_folder = storage_folder(platform::XdgBase::Cache, g_get_user_cache_dir());
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_folder.c_str(), "base-cache-directory", cache_folder.c_str(), nullptr));
  impl->web_context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_set_cache_model(impl->web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  load_page_bridge(impl->web_context.get(), web_extensions.value_or(default_web_extensions_folder()), kLocalOrigin);

  register_page_schemes(impl);

  const auto& icon = impl->ctx.default_window_icon;
  if (icon.width && icon.height && icon.pixels.size() >= std::size_t{icon.width} * icon.height * 4) {
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                          static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                          static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_default_icon(pixbuf.get());
  }
  g_set_prgname(impl->ctx.package_info.package_name.c_str());
  g_set_application_name(impl->ctx.package_info.name.c_str());

  auto shell = std::unique_ptr<GtkShell>(new GtkShell(impl));
  impl->owner = shell.get();
  impl->menus = std::make_shared<GtkMenus>(*shell, impl->ctx.package_info.name, [weak = std::weak_ptr<Impl>(impl)] {
    std::vector<GtkWindow*> out;
    if (auto i = weak.lock())
      for (auto& [label, w] : i->windows)
        if (w->kind == WindowKind::Normal) out.push_back(GTK_WINDOW(w->window));
    return out;
  });
  return shell;
}

GtkShell::GtkShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  impl_->quitting = true;
  impl_->menus->detach();
  std::vector<GtkWidget*> left;
  for (auto& [label, w] : impl_->windows) left.push_back(w->window);
  for (GtkWidget* w : left) gtk_widget_destroy(w);
  impl_->tasks.shutdown();
  impl_->owner = nullptr;
}

void GtkShell::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  impl_->invoke_handler = std::move(handler);
}

void GtkShell::set_run_event_handler(RunEventHandler handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  impl_->run_handler = std::move(handler);
}

void GtkShell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  impl_->window_handler = std::move(handler);
}

int GtkShell::run(const std::function<Status(App&)>& setup) {
  auto quit_on_signal = [](gpointer p) -> gboolean {
    firewall([p] { static_cast<Impl*>(p)->request_exit(0); });
    return G_SOURCE_CONTINUE;
  };
  guint sources[] = {g_unix_signal_add(SIGTERM, quit_on_signal, impl_.get()),
                     g_unix_signal_add(SIGINT, quit_on_signal, impl_.get()),
                     g_unix_signal_add(SIGHUP, quit_on_signal, impl_.get())};
  if (setup) {
    if (auto ok = setup(*this); !ok) {
      std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
      std::fflush(stderr);
      std::_Exit(101);  // the status of every fatal start-up path
    }
  }
  if (!impl_->quitting) {
    impl_->loop_running = true;
    gtk_main();
    impl_->loop_running = false;
  }
  for (guint s : sources) g_source_remove(s);
  return impl_->exit_code;
}

Result<std::shared_ptr<Window>> GtkShell::build_window(const WindowOptions& options) {
  if (impl_->on_main()) return impl_->build_main(options);
  // A build that has not started when the caller gives up never happens.
  return invoke(
      [weak = std::weak_ptr<Impl>(impl_), options]() -> Result<std::shared_ptr<Window>> {
        auto impl = weak.lock();
        return impl ? impl->build_main(options) : fail("the shell is gone");
      },
      fail("building the window timed out"), kBuildTimeout);
}

std::shared_ptr<Window> GtkShell::get_window(std::string_view label) {
  std::lock_guard lock(impl_->labels_mutex);
  if (!impl_->labels.contains(label)) return nullptr;
  return make_window_handle(impl_, std::string(label));
}

std::vector<std::string> GtkShell::window_labels() {
  std::lock_guard lock(impl_->labels_mutex);
  return {impl_->labels.begin(), impl_->labels.end()};
}

bool GtkShell::on_main_thread() const {
  return impl_->on_main();
}
void GtkShell::post(std::function<void()> fn) {
  impl_->post(std::move(fn));
}
void GtkShell::post_later(std::function<void()> fn) {
  impl_->post_later(std::move(fn));
}
void GtkShell::post_later(std::chrono::milliseconds delay, std::function<void()> fn) {
  impl_->post_later(delay, std::move(fn));
}

void GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  impl_->post([weak = std::weak_ptr<Impl>(impl_), event = std::string(event), payload] {
    if (auto i = weak.lock()) i->emit_main(event, payload);
  });
}

void GtkShell::listen(std::string event, std::function<void(const nlohmann::json&)> handler) {
  std::lock_guard lock(impl_->native_listeners_mutex);
  impl_->native_listeners.emplace(std::move(event), std::move(handler));
}

void GtkShell::exit(int code) {
  impl_->post([weak = std::weak_ptr<Impl>(impl_), code] {
    if (auto i = weak.lock()) i->request_exit(code);
  });
}

void GtkShell::sync_display() {
  invoke(
      [] {
        gdk_display_sync(gdk_display_get_default());
        return true;
      },
      false, kQueryTimeout);
}

void GtkShell::set_activation_policy(ActivationPolicy policy) {
  // No dock here: the program's windows show in the taskbar either way, so the
  // policy is kept as state for whoever asks.
  impl_->policy = policy;
}

ActivationPolicy GtkShell::activation_policy() const {
  return impl_->policy;
}

void GtkShell::run_editing_command(std::string_view command) {
  if (!impl_->on_main()) return;
  std::string cmd(command);
  for (auto& [label, w] : impl_->windows)
    if (gtk_window_is_active(GTK_WINDOW(w->window))) {
      webkit_web_view_execute_editing_command(w->view, cmd.c_str());
      return;
    }
}

Status GtkShell::set_app_menu(MenuBar bar) {
  return invoke(
      [impl = impl_.get(), bar = std::move(bar)]() mutable -> Status {
        impl->menus->set_bar(std::move(bar));
        for (auto& [label, w] : impl->windows) impl->put_menu_bar(*w);
        return {};
      },
      fail("installing the menu bar timed out"), kQueryTimeout);
}

Status GtkShell::set_menu_item_text(std::string_view id, std::string text) {
  return invoke(
      [impl = impl_.get(), id = std::string(id), text = std::move(text)] { return impl->menus->set_text(id, text); },
      fail("setting the menu text timed out"), kQueryTimeout);
}

void GtkShell::listen_menu_events(std::function<void(App&, const std::string&)> handler) {
  impl_->menus->listen(std::move(handler));
}

std::shared_ptr<GtkMenus> GtkShell::menus() {
  return impl_->menus;
}

const config::AppContext& GtkShell::context() const {
  return impl_->ctx;
}
TaskRuntime& GtkShell::tasks() {
  return impl_->tasks;
}
StateMap& GtkShell::state() {
  return impl_->state;
}

}  // namespace kv::shell::gtk
