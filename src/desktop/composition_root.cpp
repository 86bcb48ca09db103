#include "desktop/composition_root.h"

#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "app/command_dispatch.h"
#include "app/menu_handlers.h"
#include "app/program_state.h"
#include "app/shortcut_handler.h"
#include "app/startup.h"
#include "app/status_bar_item.h"
#include "config/app_context.h"
#include "desktop/config_thread.h"
#include "desktop/test_hooks.h"
#include "editor/editor_windows.h"
#include "output/png_bytes.h"
#include "platform/linux/gtk_file_dialogs.h"
#include "platform/linux/gtk_folder_picker.h"
#include "platform/linux/gtk_image_clipboard.h"
#include "platform/linux/gtk_message_dialogs.h"
#include "platform/linux/x11_desktop_session.h"
#include "platform/linux/x11_displays.h"
#include "platform/linux/x11_global_shortcuts.h"
#include "platform/linux/x11_screen_grabber.h"
#include "platform/private_runtime_folder.h"
#include "platform/unix_socket_single_instance.h"
#include "platform/user_folders.h"
#include "platform/xdg_login_item.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/gtk_status_item.h"
#include "state/app_state.h"
#include "state/settings_file.h"
#include "updates/signed_updater.h"

namespace kv::config {
const PageTableData& product_pages();
IconView default_window_icon_data();
}  // namespace kv::config

namespace kv::shell::injected {
std::span<const std::string_view> scripts();
}

namespace kv::desktop {

namespace {

constexpr std::size_t kConfigStack = 8u * 1024 * 1024;
constexpr int kFatal = app::kFatalExitStatus;

std::string working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Where the status-bar icon is written for the desktop to read: the private
// runtime folder, else the user's cache. With neither, the item goes without
// its picture rather than writing into a folder other users share.
std::string icon_folder() {
  if (auto runtime = platform::private_runtime_folder()) return *runtime + "/korvendal-icons";
  if (auto cache = platform::xdg_base_folder(platform::XdgBase::Cache)) return (*cache / "korvendal/icons").string();
  return {};
}

}  // namespace

int run_korvendal(int argc, char** argv) {
  // One heap for every thread, so that the memory a capture freed can all be
  // handed back once captures have rested: freed memory at the top of another
  // thread's heap stays there, and the short-lived threads of each capture
  // would leave a screen's worth in a different heap each time.
  mallopt(M_ARENA_MAX, 1);
  // A write past the file-size limit then fails with its error text instead
  // of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  const app::SetupFlags flags = app::setup_flags(state::load_settings(), args);

  // A later launch is turned away before anything else is set up. Without a
  // working guard the program does not start: two instances would fight over
  // the shortcut and the status-bar item.
  app::LaterLaunches later;
  auto where =
      platform::single_instance_socket_location(config::single_instance_socket_name(config::product_identifier()));
  if (!where) {
    std::fprintf(stderr, "single instance: %s\n", where.error().c_str());
    return kFatal;
  }
  platform::UnixSocketSingleInstance guard(*where, [&later](std::vector<std::string> later_args, std::string cwd) {
    later.heard(std::move(later_args), std::move(cwd));
  });
  auto role = guard.acquire(args, working_folder());
  if (!role) {
    std::fprintf(stderr, "single instance: %s\n", role.error().c_str());
    return kFatal;
  }
  if (*role == platform::LaunchRole::AnotherInstanceRunning) return 0;

  auto state = std::make_shared<state::AppState>(state::load_settings());

  static const config::PageTable pages(test_hooks::pages(config::product_pages()));
  std::optional<Result<config::AppContext>> built;
  const auto scripts = test_hooks::scripts(shell::injected::scripts());
  auto started = run_on_thread_with_stack(
      kConfigStack, [&] { built = config::build_app_context(pages, config::default_window_icon_data(), scripts); });
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return kFatal;
  }
  if (!built || !*built) {
    std::fprintf(stderr, "the generated application configuration failed during creation: %s\n",
                 built ? (*built).error().c_str() : "no result");
    return kFatal;
  }

  auto made = shell::gtk::GtkShell::create(std::move(**built));
  if (!made) {
    std::fprintf(stderr, "error while building Korvendal: %s\n", made.error().c_str());
    return kFatal;
  }
  shell::gtk::GtkShell& shell = **made;
  shell.state().manage(state);
  app::manage_program_state(shell);
  shell.state().manage(std::make_shared<updates::UpdateHooks>(test_hooks::update_hooks()));
  editor::editor_windows(shell).listener = test_hooks::editor_listener();

  if (auto item = platform::XdgLoginItem::for_this_program(std::string(config::product_identifier()), {"--autostart"}))
    shell.state().manage<platform::LoginItem>(std::make_shared<platform::XdgLoginItem>(std::move(*item)));
  else
    std::fprintf(stderr, "launch at login: %s\n", item.error().c_str());

  if (auto shortcuts = platform::x11::X11GlobalShortcuts::create(); shortcuts) {
    (*shortcuts)->set_handler([&shell](const platform::Accelerator& a, platform::ShortcutState state) {
      app::on_capture_shortcut(shell, a, state);
    });
    shell.state().manage<platform::GlobalShortcuts>(std::shared_ptr<platform::GlobalShortcuts>(std::move(*shortcuts)));
  } else {
    std::fprintf(stderr, "global shortcuts: %s\n", shortcuts.error().c_str());
  }
  shell.state().manage<platform::DesktopSession>(std::make_shared<platform::x11::X11DesktopSession>());
  shell.state().manage<platform::MessageDialogs>(
      test_hooks::message_dialogs(std::make_shared<platform::gtk::GtkMessageDialogs>()));
  shell.state().manage<platform::FolderPicker>(std::make_shared<platform::gtk::GtkFolderPicker>());
  shell.state().manage<platform::FileDialogs>(std::make_shared<platform::gtk::GtkFileDialogs>());
  if (auto displays = platform::x11::X11Displays::create())
    shell.state().manage<platform::Displays>(std::shared_ptr<platform::Displays>(std::move(*displays)));
  else
    std::fprintf(stderr, "displays: %s\n", displays.error().c_str());
  if (auto grabber = platform::x11::X11ScreenGrabber::create())
    shell.state().manage<platform::ScreenGrabber>(std::shared_ptr<platform::ScreenGrabber>(std::move(*grabber)));
  else
    std::fprintf(stderr, "screen grab: %s\n", grabber.error().c_str());
  shell.state().manage<platform::Clipboard>(std::make_shared<platform::gtk::GtkImageClipboard>(
      output::encode_png_bytes, [&shell](std::function<void()> fn) { shell.post(std::move(fn)); },
      [&shell](std::function<void()> fn) { shell.tasks().spawn(std::move(fn)); }));

  shell.state().manage<shell::StatusItems>(std::make_shared<shell::gtk::GtkStatusItems>(shell.menus(), icon_folder()));
  shell.state().manage<app::TrayVisibility>(std::make_shared<app::StatusBarVisibility>(shell));

  shell.set_invoke_handler(test_hooks::invoke_handler(shell, [&shell](shell::Invocation inv, shell::Responder reply) {
    if (!app::dispatch_command(shell, inv, reply)) reply.reject(shell::command_not_found(inv.command));
  }));
  shell.set_run_event_handler(app::on_run_event);
  shell.set_window_event_handler(app::on_window_event);
  shell.listen_menu_events([](shell::App& app, const std::string& id) { app::on_app_menu_event(app, id); });

  int code = shell.run([flags, &later](shell::App& app) {
    app::setup_or_exit(flags, app, later);
    return Status{};
  });
  later.shell_stopped();  // no later launch reaches a shell going away
  // Shortcuts hold X grabs and GDK filters: release them while GTK is still up.
  shell.state().manage<platform::GlobalShortcuts>(nullptr);
  shell.state().manage<app::TrayVisibility>(nullptr);
  shell.state().manage<shell::StatusItems>(nullptr);
  // A clipboard manager, where one runs, is asked to keep the last copy now.
  shell.state().manage<platform::Clipboard>(nullptr);
  return code;
}

int run_install_step(int argc, char** argv) {
  return updates::run_install_mode(argc, argv, test_hooks::update_hooks());
}

}  // namespace kv::desktop
