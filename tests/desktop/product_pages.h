#pragma once
// The program's own pages and page scripts, for tests that open real windows.
#include <memory>
#include <span>
#include <string_view>

#include "config/app_context.h"
#include "config/page_table.h"
#include "core/result.h"
#include "shell/gtk/gtk_shell.h"

namespace kv::config {
const PageTableData& product_pages();
}
namespace kv::shell::injected {
std::span<const std::string_view> scripts();
}

namespace kv::test {

inline const config::PageTable& product_page_table() {
  static const config::PageTable table(config::product_pages());
  return table;
}

// A window shell serving the program's own pages and page scripts.
inline Result<std::unique_ptr<shell::gtk::GtkShell>> product_shell() {
  auto ctx = config::build_app_context(product_page_table(), {}, shell::injected::scripts());
  if (!ctx) return fail(ctx.error());
  return shell::gtk::GtkShell::create(std::move(*ctx));
}

}  // namespace kv::test
