#pragma once
// One borderless overlay window per display, laid over a frozen picture of it.
// Building one is here; this header also brings in the rest of the overlays'
// interface: showing and hiding them (overlay_show.h) and their warm-up and
// rest (overlay_rest.h). The page readiness that puts each on the screen is
// in overlay_readiness.h.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "capture/overlay_rest.h"
#include "capture/overlay_show.h"
#include "platform/accelerator.h"
#include "platform/displays.h"
#include "shell/app.h"

namespace kv::capture {

struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
};

Bounds bounds_of(const platform::DisplayInfo& d);

// Builds the hidden overlay of one display; nothing (and a line on standard
// error) when the shell cannot build it.
std::shared_ptr<shell::Window> build_overlay_window(shell::App& app, std::uint32_t display_id, Bounds bounds);
void place_overlay(shell::Window& window, Bounds bounds);

// Registers Escape for the capture that is showing, on the main thread.
void arm_escape_shortcut(shell::App& app);

platform::Accelerator escape_shortcut();

// Which shown overlay becomes key: the first containing the pointer, measured
// against the primary display at (0, 0); otherwise the first.
std::size_t choose_key_overlay(std::span<const Bounds> shown, std::optional<std::pair<double, double>> pointer);

}  // namespace kv::capture
