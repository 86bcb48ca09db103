/*
 * Supplies the program's parts either unchanged or wrapped for test scripts, with two independent
 * build switches: one for pages, scripts, commands, dialogs and editor events, the other for
 * updates. In an editor test build, a call from a page is first offered to the hook commands and
 * goes on to the product's handler only if none claims it. Page and script merges live in static
 * storage, because callers keep using what is returned after the call. What the hooks observe is
 * written to standard error.
 */
#include "desktop/test_hooks.h"

#if defined(KV_EDITOR_TEST_HOOKS) || defined(KV_UPDATE_TEST_HOOKS)
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#endif

#ifdef KV_UPDATE_TEST_HOOKS
#include <unistd.h>

#include "updates/package_install.h"
#endif

#ifdef KV_EDITOR_TEST_HOOKS
#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace kv::config {
const PageTableData& hook_pages();
}
namespace kv::desktop::test_hooks {
std::span<const std::string_view> probe_scripts();
std::span<const std::string_view> page_state_scripts();
}  // namespace kv::desktop::test_hooks

namespace kv::desktop::test_hooks {

const config::PageTableData& pages(const config::PageTableData& product) {
  const char* wanted = std::getenv("KORVENDAL_TEST_EDITOR_PAGE");
  if (!wanted || !*wanted) return product;
  const config::PageTableData& hooks = config::hook_pages();
  // The result refers to these lists, so they must outlive the call. Entries and digests are
  // appended to without being cleared, which relies on the merge running once per process.
  static std::vector<config::PageEntry> entries;
  static std::vector<std::string_view> scripts;
  static std::vector<config::PageDigests> digests;
  static config::PageTableData merged;
  auto is_hook_path = [&](std::string_view path) {
    return std::any_of(hooks.entries.begin(), hooks.entries.end(), [&](auto& e) { return e.path == path; });
  };
  // A hook page replaces the product page of the same path: product paths a and b with hook path b
  // give the product's a and the hook's b. Page digests follow the same rule below, so a replaced
  // page does not leave its old digests behind.
  for (const auto& e : product.entries)
    if (!is_hook_path(e.path)) entries.push_back(e);
  entries.insert(entries.end(), hooks.entries.begin(), hooks.entries.end());
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path < b.path; });
  // Script digests carry no path to match on, so the product's are all kept and the hooks' added.
  scripts.assign(product.script_digests.begin(), product.script_digests.end());
  scripts.insert(scripts.end(), hooks.script_digests.begin(), hooks.script_digests.end());
  for (const auto& d : product.page_digests)
    if (!is_hook_path(d.path)) digests.push_back(d);
  digests.insert(digests.end(), hooks.page_digests.begin(), hooks.page_digests.end());
  merged = {entries, scripts, digests};
  return merged;
}

std::span<const std::string_view> scripts(std::span<const std::string_view> product) {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    // Unset and empty both mean off; any other value, even 0, means on.
    return v && *v;
  };
  const bool probe = set("KORVENDAL_TEST_FRAME_PROBE"), page_state = set("KORVENDAL_TEST_PAGE_STATE");
  if (!probe && !page_state) return product;
  // The returned span points into this vector, so it has to be static; another call that adds
  // scripts rewrites what an earlier span shows.
  static std::vector<std::string_view> all;
  all.assign(product.begin(), product.end());
  if (probe)
    for (auto s : probe_scripts()) all.push_back(s);
  if (page_state)
    for (auto s : page_state_scripts()) all.push_back(s);
  return all;
}

namespace {

// Stamped on receipt with the monotonic clock, which a benchmark driving the
// program from outside reads too.
void log_mark(const shell::Invocation& invocation, shell::Responder& reply) {
  auto args = invocation.json_args();
  if (!args || !args->is_object() || !args->contains("name") || !(*args)["name"].is_string())
    return reply.reject("test_mark needs a name");
  // Read before the line is formatted and written, so that their cost stays out of the mark.
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  const auto detail_at = args->find("detail");
  // Unlike the name, a missing or non-string detail is no error and is logged as empty.
  const std::string detail = detail_at != args->end() && detail_at->is_string() ? detail_at->get<std::string>() : "";
  std::fprintf(stderr, "test-mark %s %lld %s %s\n", (*args)["name"].get<std::string>().c_str(),
               static_cast<long long>(now.count()), invocation.window_label.c_str(), detail.c_str());
  std::fflush(stderr);
  // Replying after the flush means a page that awaits the call knows its line is already out.
  reply.resolve(nullptr);
}

bool tell_page_state(const shell::Invocation& invocation, shell::Responder& reply) {
  auto args = invocation.json_args();
  if (!args || !args->is_object() || !args->contains("text") || !(*args)["text"].is_string()) {
    reply.reject("test_page_state needs a text");
    // True even for a rejected call: the command was recognised and answered, so the product's
    // handler must not reply again.
    return true;
  }
  std::fprintf(stderr, "page state: %s: %s\n", invocation.window_label.c_str(),
               (*args)["text"].get<std::string>().c_str());
  reply.resolve_json_text("null");
  return true;
}

// True when the call was a hook command, answered here.
bool answer(shell::App& app, const shell::Invocation& invocation, shell::Responder& reply) {
  // Each recognised command settles the reply before true is returned; false leaves the reply
  // untouched for the product's handler.
  if (invocation.command == "test_mark") {
    log_mark(invocation, reply);
    return true;
  }
  if (invocation.command == "test_page_state") return tell_page_state(invocation, reply);
  if (invocation.command != "test_editor_info") return false;
  auto args = invocation.json_args();
  if (!args || !args->is_object() || !args->contains("label") || !(*args)["label"].is_string()) {
    reply.reject("test_editor_info needs a label");
    return true;
  }
  auto info = editor::editor_info_of(app, (*args)["label"].get<std::string>());
  if (info)
    reply.resolve_json_text(editor::editor_info_json(*info));
  else
    reply.reject(info.error());
  return true;
}

// Wraps the real dialogs and shares their ownership. The dismissal callback is passed on, never
// called here, so when it runs is still up to the wrapped dialogs.
class LoggedMessageDialogs final : public platform::MessageDialogs {
 public:
  explicit LoggedMessageDialogs(std::shared_ptr<platform::MessageDialogs> product) : product_(std::move(product)) {}

  void show_message(const std::string& title, const std::string& text, std::function<void()> dismissed) override {
    std::fprintf(stderr, "message: %s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
    product_->show_message(title, text, std::move(dismissed));
  }

 private:
  std::shared_ptr<platform::MessageDialogs> product_;
};

const char* event_text(editor::EditorEvent event) {
  switch (event) {
    case editor::EditorEvent::BuiltAhead:
      return "editor built ahead";
    case editor::EditorEvent::AheadDropped:
      return "editor built ahead dropped";
    case editor::EditorEvent::ImageForgotten:
      return "editor image forgotten";
  }
  // Reached only by a value outside the cases above; without a default label, compilers that check
  // enum switches can point out an event added later.
  return "editor event";
}

}  // namespace

shell::InvokeHandler invoke_handler(shell::App& app, shell::InvokeHandler product) {
  // The app is held by reference and must outlive the handler. The call and its reply are moved on
  // only after the hooks decline them.
  return [&app, product = std::move(product)](shell::Invocation invocation, shell::Responder reply) {
    if (answer(app, invocation, reply)) return;
    product(std::move(invocation), std::move(reply));
  };
}

std::shared_ptr<platform::MessageDialogs> message_dialogs(std::shared_ptr<platform::MessageDialogs> product) {
  return std::make_shared<LoggedMessageDialogs>(std::move(product));
}

editor::EditorListener editor_listener() {
  return [](editor::EditorEvent event, std::string_view label) {
    // A string_view need not end in a null, so the length is passed as the precision, which printf
    // expects as an int.
    std::fprintf(stderr, "%s: %.*s\n", event_text(event), int(label.size()), label.data());
    std::fflush(stderr);
  };
}

}  // namespace kv::desktop::test_hooks

#else  // the product's parts as they are

namespace kv::desktop::test_hooks {

const config::PageTableData& pages(const config::PageTableData& product) {
  return product;
}

std::span<const std::string_view> scripts(std::span<const std::string_view> product) {
  return product;
}

shell::InvokeHandler invoke_handler(shell::App&, shell::InvokeHandler product) {
  return product;
}

std::shared_ptr<platform::MessageDialogs> message_dialogs(std::shared_ptr<platform::MessageDialogs> product) {
  return product;
}

editor::EditorListener editor_listener() {
  return {};
}

}  // namespace kv::desktop::test_hooks
#endif

#ifdef KV_UPDATE_TEST_HOOKS
namespace kv::desktop::test_hooks {

namespace {

std::optional<std::string> env(const char* name) {
  // An empty variable counts as unset, so it cannot blank out a product value.
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Never returns at the chosen stage: the script kills the program there.
void stop_at(std::string_view stage) {
  // Both persist across calls: the variable is read once, and the count covers only arrivals at
  // the chosen stage.
  static const auto stop = env("KORVENDAL_TEST_UPDATE_STOP_AT");
  static long seen = 0;
  if (!stop) return;
  auto colon = stop->find(':');
  if (std::string_view(*stop).substr(0, colon) != stage) return;
  // Without a colon the first arrival stops. With "x:2", the first arrival at x raises the count
  // to 1 and returns, and the second matches and stops.
  long at = colon == std::string::npos ? 1 : std::atol(stop->c_str() + colon + 1);
  if (++seen != at) return;
  std::fprintf(stderr, "update stage: %s %ld\n", std::string(stage).c_str(), seen);
  std::fflush(stderr);
  // pause returns after a handled signal, hence the loop.
  for (;;) pause();
}

}  // namespace

updates::UpdateHooks update_hooks() {
  updates::UpdateHooks hooks;
  hooks.reached = stop_at;
  hooks.source = [](updates::UpdateSource& source) {
    // Each variable overrides its own field only, so those left unset keep the product's value.
    if (auto v = env("KORVENDAL_TEST_UPDATE_ENDPOINT")) source.endpoint = *v;
    if (auto v = env("KORVENDAL_TEST_UPDATE_PUBKEY")) source.public_key = *v;
    if (auto v = env("KORVENDAL_TEST_UPDATE_CA_FILE")) source.ca_file = *v;
  };
  hooks.install = [](updates::InstallOptions& options) {
    // Assigned either way: only exactly 1 turns it on, and an unset variable compares unequal and
    // turns it off.
    options.two_renames = env("KORVENDAL_TEST_UPDATE_TWO_RENAMES") == "1";
  };
  return hooks;
}

}  // namespace kv::desktop::test_hooks

#else

namespace kv::desktop::test_hooks {

updates::UpdateHooks update_hooks() {
  return {};
}

}  // namespace kv::desktop::test_hooks
#endif
