#include "desktop/test_hooks.h"

#ifdef KV_EDITOR_TEST_HOOKS
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "editor/editor_windows.h"

namespace kv::config {
const PageTableData& hook_pages();
std::span<const std::string_view> hook_scripts();
}  // namespace kv::config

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
  const char* wanted = std::getenv("KORVENDAL_TEST_PAGE_STATE");
  if (!wanted || !*wanted) return product;
  static std::vector<std::string_view> all;
  all.assign(product.begin(), product.end());
  const auto hooks = config::hook_scripts();
  all.insert(all.end(), hooks.begin(), hooks.end());
  return all;
}

namespace {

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

bool answer(const shell::Invocation& invocation, shell::Responder& reply) {
  if (invocation.command == "test_page_state") return tell_page_state(invocation, reply);
  if (invocation.command != "test_editor_info") return false;
  auto args = invocation.json_args();
  if (!args || !args->is_object() || !args->contains("label") || !(*args)["label"].is_string()) {
    reply.reject("test_editor_info needs a label");
    return true;
  }
  auto info = editor::editor_info_of((*args)["label"].get<std::string>());
  if (info)
    reply.resolve_json_text(editor::editor_info_json(*info));
  else
    reply.reject(info.error());
  return true;
}

}  // namespace kv::desktop::test_hooks
#endif
