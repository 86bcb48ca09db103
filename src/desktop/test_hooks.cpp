#include "desktop/test_hooks.h"

#ifdef KV_EDITOR_TEST_HOOKS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "editor/editor_windows.h"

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
  static std::vector<config::PageEntry> entries;
  static std::vector<std::string_view> scripts;
  static std::vector<config::PageDigests> digests;
  static config::PageTableData merged;
  auto is_hook_path = [&](std::string_view path) {
    return std::any_of(hooks.entries.begin(), hooks.entries.end(), [&](auto& e) { return e.path == path; });
  };
  for (const auto& e : product.entries)
    if (!is_hook_path(e.path)) entries.push_back(e);
  entries.insert(entries.end(), hooks.entries.begin(), hooks.entries.end());
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path < b.path; });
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
    return v && *v;
  };
  const bool probe = set("KORVENDAL_TEST_FRAME_PROBE"), page_state = set("KORVENDAL_TEST_PAGE_STATE");
  if (!probe && !page_state) return product;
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
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  const auto detail_at = args->find("detail");
  const std::string detail = detail_at != args->end() && detail_at->is_string() ? detail_at->get<std::string>() : "";
  std::fprintf(stderr, "test-mark %s %lld %s %s\n", (*args)["name"].get<std::string>().c_str(),
               static_cast<long long>(now.count()), invocation.window_label.c_str(), detail.c_str());
  std::fflush(stderr);
  reply.resolve(nullptr);
}

bool tell_page_state(const shell::Invocation& invocation, shell::Responder& reply) {
  auto args = invocation.json_args();
  if (!args || !args->is_object() || !args->contains("text") || !(*args)["text"].is_string()) {
    reply.reject("test_page_state needs a text");
    return true;
  }
  std::fprintf(stderr, "page state: %s: %s\n", invocation.window_label.c_str(),
               (*args)["text"].get<std::string>().c_str());
  reply.resolve_json_text("null");
  return true;
}

}  // namespace

bool answer(shell::App& app, const shell::Invocation& invocation, shell::Responder& reply) {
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

}  // namespace kv::desktop::test_hooks
#endif
