#pragma once
// Whether an overlay's page is ready for the capture: an overlay goes on the
// screen only once its page has answered that it shows the capture, and the
// capture ends when a page does not answer in time or goes away once shown.
#include <cstdint>
#include <memory>

#include "shell/app.h"

namespace kv::capture {

// Puts an overlay on the screen for the capture `serial` once its page has
// answered that it shows the capture, so that no input reaches a page that
// cannot act on it: asked at once when the page has loaded (the usual case,
// the windows being built ahead), otherwise when it has. Each wait (a page
// reloaded mid-capture waits again) has bounds of its own.
void go_live_when_loaded(shell::App& app, std::shared_ptr<shell::Window> w, std::uint32_t display, std::uint64_t serial,
                         bool is_key);

// The page of an overlay went away, and is being loaded again with none of
// the capture's state. One that had not shown the capture yet is taken off
// the screen and shown again once reloaded; otherwise the capture ends rather
// than leave a frozen picture on the screen that no longer answers.
void page_lost(shell::App& app, std::uint32_t display);

}  // namespace kv::capture
