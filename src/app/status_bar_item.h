#pragma once
// The program's status-bar item: its menu, tooltip and template icon, and
// the switch that shows or hides it.
#include <string>
#include <string_view>

#include "app/tray_visibility.h"
#include "core/result.h"
#include "core/rgba_bitmap.h"
#include "shell/app.h"

namespace kv::app {

inline constexpr std::string_view kStatusItemId = "main";

// The carried status-bar image (a black glyph on transparency, 44 × 44);
// missing only when the program was built wrong.
Result<RgbaBitmap> tray_icon_image();

// "Korvendal by korvendal.dev".
std::string tray_tooltip();

// Main thread, once, at setup. Fails when the menu or the item cannot be made.
Status build_status_bar_item(shell::App& app);

// Shows or hides the item "main", when there is one.
void set_tray_visible(shell::App& app, bool visible);

// The switch that saving the settings flips.
class StatusBarVisibility final : public TrayVisibility {
 public:
  explicit StatusBarVisibility(shell::App& app) : app_(app) {}
  void set_tray_visible(bool visible) override { app::set_tray_visible(app_, visible); }

 private:
  shell::App& app_;
};

}  // namespace kv::app
