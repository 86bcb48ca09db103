#pragma once
// What end-to-end scripts need to see or steer inside the running program, put
// into it here and nowhere else: each function takes the product's part and
// gives it back unchanged in a product build. Test builds (KV_EDITOR_TEST_HOOKS,
// KV_UPDATE_TEST_HOOKS) choose through the environment what they add.
#include <memory>
#include <span>
#include <string_view>

#include "config/page_table.h"
#include "editor/editor_windows.h"
#include "platform/message_dialogs.h"
#include "shell/app.h"
#include "shell/ipc.h"
#include "updates/signed_updater.h"

namespace kv::desktop::test_hooks {

// The product's pages, with the stand-in editor page in place of the real one
// when the environment sets KORVENDAL_TEST_EDITOR_PAGE.
const config::PageTableData& pages(const config::PageTableData& product);

// The scripts injected into every page: the product's, then the frame probe
// when the environment sets KORVENDAL_TEST_FRAME_PROBE and the page watcher
// when it sets KORVENDAL_TEST_PAGE_STATE.
std::span<const std::string_view> scripts(std::span<const std::string_view> product);

// The product's handler, after the hook commands ("test_editor_info" {label}:
// editor_info for any label; "test_mark" {name, detail}: a line "test-mark
// {name} {monotonic microseconds} {detail}" on standard error;
// "test_page_state" {text}: the text on standard error, after the calling
// window's label). Every other call reaches `product` untouched.
shell::InvokeHandler invoke_handler(shell::App& app, shell::InvokeHandler product);

// The product's message boxes, each one's title and text first written to
// standard error ("message: {title}: {text}") for scripts that cannot read
// the screen.
std::shared_ptr<platform::MessageDialogs> message_dialogs(std::shared_ptr<platform::MessageDialogs> product);

// For the editor registry: a line on standard error for each window built
// ahead, dropped or whose image goes ("editor built ahead: {label}", ...),
// for scripts that see windows come and go but not the registry.
editor::EditorListener editor_listener();

// For updates: the source a local server, its certificate and a key made at
// test time (KORVENDAL_TEST_UPDATE_ENDPOINT, _CA_FILE, _PUBKEY, the last one
// for the install mode too); KORVENDAL_TEST_UPDATE_STOP_AT={stage}[:{n}] stops
// the install for good the n-th time it reaches that stage, saying so on
// standard error, so that a kill lands there; KORVENDAL_TEST_UPDATE_TWO_RENAMES=1
// swaps by the two-rename fallback.
updates::UpdateHooks update_hooks();

}  // namespace kv::desktop::test_hooks
