#pragma once
// Overlays built ahead, hidden: at start-up, and anew a while after each
// capture, which gives back the memory their pages painted with.
#include <chrono>

#include "shell/app.h"

namespace kv::capture {

// Start-up: builds the overlay of every display ahead of the first capture,
// hidden, with its page loaded but never painted, and grabs each display once,
// so the first capture is quick.
void prewarm_overlays(shell::App& app);

// How long after a capture the overlays are built anew, which gives back the
// memory their pages painted with, and the cuts' spare buffers are let go (the
// frozen frames stay, as start-up leaves them).
inline constexpr std::chrono::seconds kOverlayRest{10};

// Main thread, once a capture is over: rests the overlays after kOverlayRest
// unless another capture has come or is coming by then.
void rest_overlays_later(shell::App& app);

// Main thread, once an editor window is gone: gives back the memory its
// picture leaves kept, as a rest does, unless a capture or a rest is to come.
void give_back_memory_unless_due(shell::App& app);

}  // namespace kv::capture
