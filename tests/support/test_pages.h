#pragma once
// The small page folder embedded for tests (tests/fixtures/pages).
#include "config/page_table.h"

namespace kv::test {

const config::PageTableData& test_pages();

inline const config::PageTable& test_page_table() {
  static const config::PageTable table(test_pages());
  return table;
}

}  // namespace kv::test
