/*
 * Opens or reuses the settings window, builds script calls for its page, and keeps the activation
 * policy in step with the windows that exist. Bringing a window forward recomputes the policy,
 * posts the app activation and then focuses the window; both a reused and a newly built settings
 * window go through it. The remaining functions pass edit commands to the app and the capture
 * shortcut to its shortcut service.
 */
#include "main/windows.h"

#include <cstdio>

#include "capture/activation.h"
#include "platform/global_shortcuts.h"

namespace kv::app {

namespace {

bool counts_for_policy(std::string_view label) {
  return label == "settings" || label == "updater" || label.starts_with("editor-");
}

// A double-quoted literal with backslash escapes, safe inside a script.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters and pass
  // through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// The prefix must end in an open parenthesis: with the tab "about" the result is window.__kvTab &&
// window.__kvTab("about"), which does nothing on a page without that function.
std::string page_call(std::string_view guarded_prefix, std::string_view argument) {
  return std::string(guarded_prefix) + quoted(argument) + ")";
}

void open_settings_window(shell::App& app, std::optional<std::string> tab) {
  if (auto w = app.get_window(kSettingsLabel)) {
    if (tab) w->eval(page_call("window.__kvTab && window.__kvTab(", *tab));
    w->unminimize();
    w->show();
    bring_window_forward(app, *w);
    return;
  }
  shell::WindowOptions o;
  o.label = std::string(kSettingsLabel);
  o.page = tab ? "index.html#" + *tab : "index.html";
  o.title = "Korvendal Settings";
  o.inner_size = {700, 560};
  o.min_size = shell::Size{640, 500};
  o.resizable = true;
  o.center = true;
  auto built = app.build_window(o);
  if (!built) {
    std::fprintf(stderr, "settings window: %s\n", built.error().c_str());
    return;
  }
  bring_window_forward(app, **built);
}

// A window still in the list can be left out of the count by naming it in excluded; one other
// counted window is enough for Regular.
void update_activation_policy(shell::App& app, std::optional<std::string_view> excluded) {
  bool any = false;
  for (const auto& label : app.window_labels())
    if (counts_for_policy(label) && (!excluded || label != *excluded)) any = true;
  app.set_activation_policy(any ? shell::ActivationPolicy::Regular : shell::ActivationPolicy::Accessory);
}

void bring_window_forward(shell::App& app, shell::Window& window) {
  update_activation_policy(app);
  // The posted task holds a reference, so app must outlive it.
  app.post([&app] { capture::activate_app(app); });
  window.set_focus();
}

void perform_native_edit(shell::App& app, std::string_view action) {
  if (action != "copy" && action != "undo" && action != "redo") return;
  if (!app.on_main_thread()) return;
  app.run_editing_command(action == "copy" ? "Copy" : action == "undo" ? "Undo" : "Redo");
}

Status register_capture_shortcut(shell::App& app, std::string_view shortcut) {
  auto shortcuts = app.state_of<platform::GlobalShortcuts>();
  if (!shortcuts) return fail("the global-shortcut service is not available");
  auto parsed = shortcuts->parse(shortcut);
  // Parsing comes before unregister_all, so a malformed shortcut leaves the current registrations
  // in place.
  if (!parsed) return fail("invalid shortcut \"" + std::string(shortcut) + "\": " + parsed.error());
  (void)shortcuts->unregister_all();
  return shortcuts->register_shortcut(*parsed);
}

}  // namespace kv::app
