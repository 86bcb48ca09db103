#pragma once
// Test builds only (KV_EDITOR_TEST_HOOKS): what end-to-end scripts need to see
// inside the running program. Nothing here exists in a release build.
#ifdef KV_EDITOR_TEST_HOOKS
#include <span>
#include <string_view>

#include "config/page_table.h"
#include "shell/app.h"
#include "shell/ipc.h"

namespace kv::desktop::test_hooks {

// The product's pages, with the stand-in editor page in place of the real one
// when the environment sets KORVENDAL_TEST_EDITOR_PAGE.
const config::PageTableData& pages(const config::PageTableData& product);

// The scripts injected into every page: the product's, then the frame probe
// when the environment sets KORVENDAL_TEST_FRAME_PROBE and the page watcher
// when it sets KORVENDAL_TEST_PAGE_STATE.
std::span<const std::string_view> scripts(std::span<const std::string_view> product);

// Answers the hook commands ("test_editor_info" {label}: editor_info for any
// label; "test_mark" {name, detail}: a line "test-mark {name} {monotonic
// microseconds} {detail}" on standard error; "test_page_state" {text}: the
// text on standard error, after the calling window's label); false for every
// other call, which is left untouched.
bool answer(shell::App& app, const shell::Invocation& invocation, shell::Responder& reply);

}  // namespace kv::desktop::test_hooks
#endif
