#pragma once
// The window shell over GTK 3 and WebKitGTK 4.1. The header stays free of GTK
// so that the program's own code can hold a shell without seeing the toolkit.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/app_context.h"
#include "shell/app.h"

namespace kv::shell::gtk {

class GtkMenus;

class GtkShell final : public App {
 public:
  using RunEventHandler = std::function<void(App&, RunEvent&)>;
  using WindowEventHandler = std::function<void(App&, const WindowEvent&)>;

  // Starts GTK on the calling thread, which becomes the main thread. Fails
  // when there is no display. The pages' web processes load the page bridge
  // from `web_extensions` (by default the folder beside the program); without
  // it, pages call through the custom scheme.
  static Result<std::unique_ptr<GtkShell>> create(config::AppContext context,
                                                  std::optional<std::string> web_extensions = std::nullopt);
  ~GtkShell() override;

  void set_invoke_handler(InvokeHandler handler);
  void set_run_event_handler(RunEventHandler handler);
  void set_window_event_handler(WindowEventHandler handler);

  // Runs `setup` on the main thread, then the event loop until an exit is
  // granted; returns the exit code. A setup error ends the process at once.
  int run(const std::function<Status(App&)>& setup = {});

  Result<std::shared_ptr<Window>> build_window(const WindowOptions& options) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  bool on_main_thread() const override;
  void post(std::function<void()> fn) override;
  void post_later(std::function<void()> fn) override;
  void post_later(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void listen(std::string event, std::function<void(const nlohmann::json&)> handler) override;
  void exit(int code) override;
  void sync_display() override;
  void set_activation_policy(ActivationPolicy policy) override;
  ActivationPolicy activation_policy() const override;
  void run_editing_command(std::string_view command) override;
  Status set_app_menu(MenuBar bar) override;
  Status set_menu_item_text(std::string_view id, std::string text) override;
  void listen_menu_events(std::function<void(App&, const std::string&)> handler) override;
  const config::AppContext& context() const override;
  TaskRuntime& tasks() override;
  StateMap& state() override;

  // The menus of every window and status-bar item (for the status-bar service).
  std::shared_ptr<GtkMenus> menus();

  struct Impl;

 private:
  explicit GtkShell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::shell::gtk
