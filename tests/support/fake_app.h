#pragma once
// A window shell without windows: records what the program asks of it, so
// the program's logic can be tested without a display.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/program_state.h"
#include "config/app_context.h"
#include "shell/app.h"
#include "support/test_pages.h"

namespace kv::test {

class FakeApp;

// Asks a FakeApp for a task clock that stands still until advance() moves it.
struct ManualTime {};
inline constexpr ManualTime manual_time{};

class FakeWindow final : public shell::Window {
 public:
  FakeWindow(FakeApp* app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void show() override { note("show"), visible = true; }
  void hide() override { note("hide"), visible = false; }
  void unminimize() override { note("unminimize"); }
  void set_focus() override { note("focus"), focused = true; }
  void close() override { note("close"); }
  void destroy() override;
  void set_title(std::string t) override { note("title " + t); }
  void set_size(shell::Size s) override {
    note("size " + std::to_string(int(s.width)) + "x" + std::to_string(int(s.height)));
  }
  void set_position(shell::Point p) override {
    note("position " + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)));
    position = p;
  }
  void set_ignore_cursor_events(bool ignore) override { note(ignore ? "ignore-cursor" : "accept-cursor"); }
  void eval(std::string script) override { note("eval " + script); }
  // Answers at once, `answers` telling what, unless held: then when the test says.
  void eval_then(std::string script, std::function<void(bool)> answer) override {
    note("eval " + script);
    if (hold_answers)
      held.push_back(std::move(answer));
    else
      answer(answers);
  }
  void when_page_loaded(std::function<void()> fn) override {
    if (page_loaded) return fn();
    note("waits for its page");
    waiting.push_back(std::move(fn));
  }
  void load_page() {
    page_loaded = true;
    for (auto& fn : std::exchange(waiting, {})) fn();
  }
  bool is_visible() override { return visible; }
  bool is_focused() override { return focused; }
  void order_back() override { note("order-back"), visible = true; }
  void raise() override { note("raise"); }
  void set_alpha(double a) override { note(a == 0 ? "alpha 0" : "alpha 1"), alpha = a; }
  void set_backdrop(std::optional<shell::Backdrop> b) override { note(b ? "backdrop" : "no-backdrop"); }
  void set_crosshair_cursor(bool on) override { note(on ? "crosshair" : "arrow"); }
  std::uint32_t native_id() override { return native; }

  // Shown where it can be seen: the shell moves a shown window at once, and
  // windows painted ahead sit far off the screen.
  bool on_screen() const { return visible && (!position || (position->x > -10000 && position->y > -10000)); }

  bool visible = true;
  std::optional<shell::Point> position;
  bool focused = false;
  double alpha = 1;
  std::uint32_t native = 0x400001;
  bool page_loaded = true;
  bool answers = true;
  bool hold_answers = false;
  std::vector<std::function<void()>> waiting;
  std::vector<std::function<void(bool)>> held;

 private:
  void note(const std::string& op);
  FakeApp* app_;
  std::string label_;
};

// Like the assembled program, it holds the state the program owns: each fake
// its own, made afresh.
class FakeApp final : public shell::App {
 public:
  FakeApp() {
    ctx_ = std::move(*config::build_app_context(test_page_table(), {}, {}));
    app::manage_program_state(*this);
  }
  explicit FakeApp(ManualTime) : manual_(true) {
    ctx_ = std::move(*config::build_app_context(test_page_table(), {}, {}));
    app::manage_program_state(*this);
  }
  // Tasks still running (a check a menu item started, say) may reach the
  // managed state and the windows: they end before anything else goes.
  // Callbacks a window still waits with may hold the window itself (the real
  // shell keeps them apart from the handles it gives out).
  ~FakeApp() override {
    tasks_.shutdown();
    for (auto& w : windows) w->waiting.clear(), w->held.clear();
  }

  Result<std::shared_ptr<shell::Window>> build_window(const shell::WindowOptions& o) override {
    std::lock_guard lock(mutex_);
    if (fail_builds) return fail("cannot build " + o.label);
    for (auto& w : windows)
      if (w->label() == o.label) return fail("a window labelled " + o.label + " already exists");
    built.push_back(o);
    auto w = std::make_shared<FakeWindow>(this, o.label);
    w->visible = o.visible;
    windows.push_back(w);
    log.push_back(o.label + ": built " + o.page);
    return std::shared_ptr<shell::Window>(w);
  }
  std::shared_ptr<shell::Window> get_window(std::string_view label) override { return find(label); }
  std::shared_ptr<FakeWindow> find(std::string_view label) {
    std::lock_guard lock(mutex_);
    for (auto& w : windows)
      if (w->label() == label) return w;
    return nullptr;
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& w : windows) out.push_back(w->label());
    return out;
  }
  bool on_main_thread() const override { return main_thread == std::this_thread::get_id(); }
  // Like the real shell: at once on the main thread, queued from elsewhere
  // until the test pumps the queue.
  void post(std::function<void()> fn) override {
    if (on_main_thread()) return fn();
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(fn));
  }
  // Queued from anywhere, the main thread too, until the test pumps the queue.
  void post_later(std::function<void()> fn) override {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(fn));
  }
  // Queued once `delay` has passed and the test pumps.
  void post_later(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(queue_mutex_);
    delayed_.emplace_back(fake_now() + delay, std::move(fn));
  }
  // The clock delayed posts follow: the task clock with manual time.
  std::chrono::steady_clock::time_point fake_now() const {
    if (!manual_) return std::chrono::steady_clock::now();
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(manual_now_.load()));
  }
  // Moves the delayed posts that are due to the queue; call with queue_mutex_ held.
  void queue_due_locked() {
    const auto now = fake_now();
    for (auto it = delayed_.begin(); it != delayed_.end();)
      if (it->first <= now) {
        queue_.push_back(std::move(it->second));
        it = delayed_.erase(it);
      } else {
        ++it;
      }
  }
  // Runs queued closures on the main thread for `duration`, delayed ones as
  // they come due.
  void pump(std::chrono::milliseconds duration = std::chrono::milliseconds(0)) {
    auto until = std::chrono::steady_clock::now() + duration;
    do {
      std::vector<std::function<void()>> ready;
      {
        std::lock_guard lock(queue_mutex_);
        queue_due_locked();
        ready.swap(queue_);
      }
      for (auto& fn : ready) fn();
      if (ready.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < until);
  }
  // With manual time: moves the task clock on by `by`, then runs what comes
  // due, on the task threads and queued for the main thread, until nothing
  // is left to run. False when that did not happen within a generous bound.
  bool advance(std::chrono::milliseconds by) {
    manual_now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
    tasks_.clock_moved();
    auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < bound) {
      bool settled = tasks_.settled();
      std::vector<std::function<void()>> ready;
      {
        std::lock_guard lock(queue_mutex_);
        queue_due_locked();
        ready.swap(queue_);
      }
      // A task posts before it ends: settled with nothing queued is the end.
      if (settled && ready.empty()) return true;
      for (auto& fn : ready) fn();
      if (ready.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::vector<std::function<void(const nlohmann::json&)>> natives;
    {
      std::lock_guard lock(mutex_);
      if (on_emit) on_emit(event, payload);
      emitted.emplace_back(std::string(event), payload);
      trail.push_back("emit " + std::string(event));
      for (auto& [name, fn] : native_listeners)
        if (name == event) natives.push_back(fn);
    }
    for (auto& fn : natives) fn(payload);
  }
  void listen(std::string event, std::function<void(const nlohmann::json&)> handler) override {
    std::lock_guard lock(mutex_);
    native_listeners.emplace_back(std::move(event), std::move(handler));
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exits.push_back(code);
  }
  void sync_display() override { note("sync"); }
  void set_activation_policy(shell::ActivationPolicy p) override {
    std::lock_guard lock(mutex_);
    policies.push_back(p);
    policy_ = p;
  }
  shell::ActivationPolicy activation_policy() const override { return policy_; }
  void run_editing_command(std::string_view command) override {
    std::lock_guard lock(mutex_);
    if (on_main_thread()) editing.emplace_back(command);
  }
  Status set_app_menu(shell::MenuBar bar) override {
    std::lock_guard lock(mutex_);
    menu_bar = std::move(bar);
    return {};
  }
  Status set_menu_item_text(std::string_view id, std::string text) override {
    std::lock_guard lock(mutex_);
    trail.push_back("text " + std::string(id) + " " + text);
    if (failing_menu_ids.contains(std::string(id))) return fail("no menu item with id " + std::string(id));
    menu_texts[std::string(id)] = std::move(text);
    return {};
  }
  void listen_menu_events(std::function<void(shell::App&, const std::string&)> handler) override {
    std::lock_guard lock(mutex_);
    menu_listeners.push_back(std::move(handler));
  }
  // A click on the menu item `id`, as every menu listener hears it.
  void click_menu(const std::string& id) {
    std::vector<std::function<void(shell::App&, const std::string&)>> listeners;
    {
      std::lock_guard lock(mutex_);
      listeners = menu_listeners;
    }
    for (auto& l : listeners) l(*this, id);
  }
  const config::AppContext& context() const override { return ctx_; }
  shell::TaskRuntime& tasks() override { return tasks_; }
  shell::StateMap& state() override { return state_; }
  // A fresh `T` of the program's state in place of the one used so far,
  // which stays alive with the fake: late work may still hold it.
  template <typename T>
  T& renew_state() {
    retired_.push_back(state_.get<T>());
    auto fresh = std::make_shared<T>();
    state_.manage(fresh);
    return *fresh;
  }

  void note(const std::string& line) {
    std::lock_guard lock(mutex_);
    log.push_back(line);
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    log.clear();
  }
  // The log as it stands, for a test whose workers may still be noting.
  std::vector<std::string> log_lines() {
    std::lock_guard lock(mutex_);
    return log;
  }
  void forget(const std::string& label) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows, [&](auto& w) { return w->label() == label; });
  }

  std::thread::id main_thread = std::this_thread::get_id();
  bool fail_builds = false;
  std::vector<std::shared_ptr<FakeWindow>> windows;
  std::vector<std::pair<std::string, std::function<void(const nlohmann::json&)>>> native_listeners;
  std::vector<shell::WindowOptions> built;
  std::vector<std::string> log;
  std::vector<std::pair<std::string, nlohmann::json>> emitted;
  std::vector<int> exits;
  std::vector<shell::ActivationPolicy> policies;
  std::vector<std::string> editing;
  std::optional<shell::MenuBar> menu_bar;
  std::map<std::string, std::string> menu_texts;  // the last text set on each menu item
  std::set<std::string> failing_menu_ids;
  std::vector<std::function<void(shell::App&, const std::string&)>> menu_listeners;
  std::vector<std::string> trail;  // events emitted and menu texts set, in order
  std::function<void(std::string_view, const nlohmann::json&)> on_emit;

 private:
  std::recursive_mutex mutex_;
  std::mutex queue_mutex_;
  std::vector<std::function<void()>> queue_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> delayed_;
  config::AppContext ctx_;
  shell::ActivationPolicy policy_ = shell::ActivationPolicy::Accessory;
  bool manual_ = false;
  std::atomic<std::chrono::steady_clock::rep> manual_now_{0};
  shell::TaskRuntime tasks_{
      2, 8,
      manual_ ? shell::TaskRuntime::Clock([this] {
        return shell::TaskRuntime::TimePoint(std::chrono::steady_clock::duration(manual_now_.load()));
      })
              : shell::TaskRuntime::Clock()};
  shell::StateMap state_;
  std::vector<std::shared_ptr<void>> retired_;
};

inline void FakeWindow::note(const std::string& op) {
  app_->note(label_ + ": " + op);
}
inline void FakeWindow::destroy() {
  note("destroy");
  waiting.clear();
  held.clear();
  app_->forget(label_);
}

}  // namespace kv::test
