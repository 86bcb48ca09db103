// The shell's own page calls (events, the calling window, the application's
// name): a table from name to function, answered on the main thread.
#include <span>

#include "config/page_serving.h"
#include "shell/gtk/shell_impl.h"

namespace kv::shell::gtk {

namespace {

// What one command function works with, built by `run_shell_command` for a single run. The
// references and `name` point into that function's arguments, so work put off until later must
// copy what it needs, as `close_window` does with the label.
struct ShellCall {
  GtkShell::Impl& impl;
  WindowData& window;
  const Invocation& inv;
  std::string_view name;  // without the shell's prefix
  nlohmann::json args;    // an object, empty when none came
  Responder responder;

  // A missing key and a value that is not a string both give an empty string. The `contains` test
  // has to come first: on a const object, `[]` must not be used with an absent key.
  std::string text(const char* key) const {
    return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
  }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window.window); }
};

struct ShellCommand {
  std::string_view name;
  void (*run)(ShellCall&);
};

// Serves both names. The pair of event and id is removed first and added again only for listen, so
// listening twice with id 7 leaves one entry, and unlistening an unknown pair still resolves.
void listen_or_unlisten(ShellCall& c) {
  std::string event = c.text("event");
  // The id must be a JSON integer: 7 passes, while 7.5 and "7" are rejected.
  if (event.empty() || !c.args.contains("id") || !c.args["id"].is_number_integer())
    return c.responder.reject("invalid args for " + c.inv.command);
  std::int64_t id = c.args["id"].get<std::int64_t>();
  std::erase_if(c.window.listeners, [&](const auto& l) { return l.first == event && l.second == id; });
  if (c.name == "event|listen") c.window.listeners.emplace_back(event, id);
  c.responder.resolve(nullptr);
}

void emit_or_emit_to(ShellCall& c) {
  std::string event = c.text("event");
  if (event.empty() || event.starts_with("shell://")) return c.responder.reject("invalid event name");
  // An event without a payload is delivered with null.
  nlohmann::json payload = c.args.contains("payload") ? c.args["payload"] : nlohmann::json();
  // The caller is answered before the event goes out, and the call resolves even when `target`
  // names no window.
  c.responder.resolve(nullptr);
  if (c.name == "event|emit") {
    c.impl.emit_main(event, payload);
  } else if (WindowData* target = c.impl.find(c.text("target"))) {
    c.impl.dispatch_to(*target, event, payload);
  }
}

void close_window(ShellCall& c) {
  c.responder.resolve(nullptr);
  // After the reply, so the page sees its call settle before any close event.
  idle_once([weak = c.impl.weak_from_this(), label = c.window.label] {
    // The window is looked up again by its label, because it may have been destroyed before this
    // idle task runs.
    if (auto impl = weak.lock())
      if (WindowData* win = impl->find(label)) impl->request_close(*win);
  });
}

// Destroys the window directly, without the close request in which a listening page could decide.
// The reply goes first because the page goes away with its window, and `c.window` must not be used
// afterwards.
void destroy_window(ShellCall& c) {
  c.responder.resolve(nullptr);
  gtk_widget_destroy(c.window.window);
}

void set_title(ShellCall& c) {
  gtk_window_set_title(c.gtk_window(), c.text("title").c_str());
  c.responder.resolve(nullptr);
}

void window_label(ShellCall& c) {
  c.responder.resolve(c.window.label);
}

void window_title(ShellCall& c) {
  const char* title = gtk_window_get_title(c.gtk_window());
  c.responder.resolve(std::string(title ? title : ""));
}

void is_visible(ShellCall& c) {
  // GTK returns its booleans as integers; without the cast the page would get 1 or 0 in place of
  // true or false. The queries below cast for the same reason.
  c.responder.resolve(static_cast<bool>(gtk_widget_get_visible(c.window.window)));
}

void is_focused(ShellCall& c) {
  c.responder.resolve(static_cast<bool>(gtk_window_is_active(c.gtk_window())));
}

void is_decorated(ShellCall& c) {
  c.responder.resolve(static_cast<bool>(gtk_window_get_decorated(c.gtk_window())));
}

void is_resizable(ShellCall& c) {
  c.responder.resolve(static_cast<bool>(gtk_window_get_resizable(c.gtk_window())));
}

void is_minimized(ShellCall& c) {
  // A window that is not realized has no GDK window yet, and counts as not minimized.
  GdkWindow* g = gtk_widget_get_window(c.window.window);
  c.responder.resolve(g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0);
}

void inner_size(ShellCall& c) {
  int width = 0, height = 0;
  // The size is in GTK's logical pixels: at a scale factor of 2, 800 by 600 covers 1600 by 1200
  // device pixels. It includes the menu bar, which `page_size` leaves out.
  gtk_window_get_size(c.gtk_window(), &width, &height);
  c.responder.resolve({{"width", width}, {"height", height}});
}

void scale_factor(ShellCall& c) {
  c.responder.resolve(gtk_widget_get_scale_factor(c.window.window));
}

void app_name(ShellCall& c) {
  c.responder.resolve(c.impl.ctx.package_info.name);
}

void app_version(ShellCall& c) {
  c.responder.resolve(c.impl.ctx.package_info.version.to_string());
}

void app_identifier(ShellCall& c) {
  c.responder.resolve(c.impl.ctx.config.identifier);
}

std::span<const ShellCommand> shell_commands() {
  // A new command needs a row here, named without the shell's prefix. The table is static, so the
  // returned span stays valid.
  static constexpr ShellCommand table[] = {
      {"event|listen", listen_or_unlisten},
      {"event|unlisten", listen_or_unlisten},
      {"event|emit", emit_or_emit_to},
      {"event|emit_to", emit_or_emit_to},
      {"window|close", close_window},
      {"window|destroy", destroy_window},
      {"window|set_title", set_title},
      {"window|label", window_label},
      {"window|title", window_title},
      {"window|is_visible", is_visible},
      {"window|is_focused", is_focused},
      {"window|is_decorated", is_decorated},
      {"window|is_resizable", is_resizable},
      {"window|is_minimized", is_minimized},
      {"window|inner_size", inner_size},
      {"window|scale_factor", scale_factor},
      {"app|name", app_name},
      {"app|version", app_version},
      {"app|identifier", app_identifier},
  };
  return table;
}

}  // namespace

void GtkShell::Impl::run_shell_command(WindowData& w, const Invocation& inv, Responder responder) {
  // Refused before anything copies or prints a value nested too deep.
  auto parsed = inv.parse_json_args();
  if (!parsed) return responder.reject("invalid args for " + inv.command + ": " + parsed.error());
  // `handle_page_call` comes here only for names that `is_shell_command` accepts, so the prefix is
  // there to cut off. The view points into `inv.command`.
  std::string_view name = std::string_view(inv.command).substr(config::kShellCommandPrefix.size());
  for (const auto& command : shell_commands()) {
    if (command.name != name) continue;
    // Arguments that are not an object, such as null or an array, become an empty object, so the
    // command functions can look up keys without checking the type. The responder moves into the
    // call, which is why a match must return.
    ShellCall call{
        *this, w, inv, name, parsed->is_object() ? std::move(*parsed) : nlohmann::json::object(), std::move(responder)};
    return command.run(call);
  }
  responder.reject("unknown shell command " + inv.command);
}

}  // namespace kv::shell::gtk
