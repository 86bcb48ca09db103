#pragma once
// One borderless overlay window per display, laid over a frozen picture of it.
// Building one is here; showing and hiding them in overlay_show.cpp, the page
// readiness that puts each on the screen in overlay_readiness.cpp, and the
// warm-up and rest in overlay_rest.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/accelerator.h"
#include "platform/displays.h"
#include "shell/app.h"

namespace kv::capture {

struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
};

Bounds bounds_of(const platform::DisplayInfo& d);

// Main thread: puts the overlays up for a capture over `displays`.
void show_overlays(shell::App& app, const std::vector<platform::DisplayInfo>& displays);

// Builds the hidden overlay of one display; nothing (and a line on standard
// error) when the shell cannot build it.
std::shared_ptr<shell::Window> build_overlay_window(shell::App& app, std::uint32_t display_id, Bounds bounds);
void place_overlay(shell::Window& window, Bounds bounds);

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

// Main thread: every overlay invisible, click-through and reset.
void hide_overlays(shell::App& app);

// Registers Escape for the capture that is showing, on the main thread.
void arm_escape_shortcut(shell::App& app);

platform::Accelerator escape_shortcut();

// Which shown overlay becomes key: the first containing the pointer, measured
// against the primary display at (0, 0); otherwise the first.
std::size_t choose_key_overlay(std::span<const Bounds> shown, std::optional<std::pair<double, double>> pointer);

}  // namespace kv::capture
