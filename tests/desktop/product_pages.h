#pragma once
// The program's own pages and page scripts, for tests that open real windows.
#include <span>
#include <string_view>

#include "config/page_table.h"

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

}  // namespace kv::test
