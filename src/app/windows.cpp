/*
 * Opens the settings window or raises the one that exists, and keeps the activation policy in step
 * with the windows that are present. Bringing a window forward recomputes the policy, queues the
 * activation and then asks for focus. Text sent into a page goes through one quoting function, so
 * that an argument cannot end its string literal early.
 */
#include "app/windows.h"

#include <cstdio>

#include "capture/activation.h"
#include "editor/editor_windows.h"
#include "platform/global_shortcuts.h"

namespace kv::app {

namespace {

// The windows that make the program a regular application are the ones that
// carry the application menu bar, but for an editor not shown yet.
bool counts_for_policy(shell::App& app, std::string_view label) {
  return shell::shows_app_menu(label) && !editor::is_editor_ahead(app, label);
}

// A double-quoted literal with backslash escapes, safe inside a script.
// Control characters become \u{hex}; NUL is \0 unless a digit follows,
// where \0 would read as an octal escape.
std::string quoted(std::string_view text) {
  // One past the largest byte value, so it can never equal a control character, NUL included.
  constexpr unsigned kNone = 0x100;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // At the end of the text this is 0, which is neither a digit nor a continuation byte, so the
    // checks below need no bounds test.
    const unsigned next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    unsigned control = kNone;
    if (c < 0x20 || c == 0x7f) {
      control = c;
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {  // U+0080..U+009F
      control = next;
      ++i;
    }
    if (control == kNone) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    } else if (control == 0) {
      out += next >= '0' && next <= '9' ? "\\u{0}" : "\\0";
    } else if (control == '\t') {
      out += "\\t";
    } else if (control == '\r') {
      out += "\\r";
    } else if (control == '\n') {
      out += "\\n";
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", control);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

std::string page_call(std::string_view guarded_prefix, std::string_view argument) {
  // The prefix brings the opening parenthesis and this adds the closing one. With the settings
  // guard and "about" it yields window.__kvTab && window.__kvTab("about"), which does nothing on a
  // page that has not defined the function.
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
  // A new window has no page to call yet, so the tab travels in the URL fragment instead.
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

void update_activation_policy(shell::App& app, std::optional<std::string_view> excluded) {
  bool any = false;
  // Excluding a label lets a caller compute the policy as if that window were already gone while
  // it is still listed.
  for (const auto& label : app.window_labels())
    if (counts_for_policy(app, label) && (!excluded || label != *excluded)) any = true;
  app.set_activation_policy(any ? shell::ActivationPolicy::Regular : shell::ActivationPolicy::Accessory);
}

void bring_window_forward(shell::App& app, shell::Window& window) {
  update_activation_policy(app);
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
  // Parsing comes before the old shortcuts are dropped, so an invalid text leaves the current ones
  // working.
  auto parsed = shortcuts->parse(shortcut);
  if (!parsed) return fail("invalid shortcut \"" + std::string(shortcut) + "\": " + parsed.error());
  (void)shortcuts->unregister_all();
  return shortcuts->register_shortcut(*parsed);
}

}  // namespace kv::app
