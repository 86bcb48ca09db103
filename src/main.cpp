// Korvendal: a compact region screenshot tool for the X11 desktop.
#include <cstdio>

#include "config/app_context.h"
#include "shell/gtk/gtk_shell.h"

namespace kv::config {
const PageTableData& product_pages();
IconView default_window_icon_data();
}  // namespace kv::config

namespace kv::shell::injected {
std::span<const std::string_view> scripts();
}

int main() {
  static const kv::config::PageTable pages(kv::config::product_pages());
  auto ctx = kv::config::build_app_context(pages, kv::config::default_window_icon_data(), kv::shell::injected::scripts());
  if (!ctx) {
    std::fprintf(stderr, "failed to build the application configuration: %s\n", ctx.error().c_str());
    return 101;
  }
  auto shell = kv::shell::gtk::GtkShell::create(std::move(*ctx));
  if (!shell) {
    std::fprintf(stderr, "Korvendal: %s\n", shell.error().c_str());
    return 1;
  }
  return (*shell)->run();
}
