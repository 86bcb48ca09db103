/*
 * Assembles the status-bar item from an icon, a menu and a tooltip and hands it to the shell's
 * status-item service, where the show and hide switch later finds it again by id. Each part that
 * can fail is made before the options are filled in, so an error leaves no half-built item behind.
 */
#include "app/status_bar_item.h"

#include "app/menu_handlers.h"
#include "app/menus.h"
#include "config/app_context.h"
#include "config/icon_data.h"
#include "shell/status_item.h"

namespace kv::config {
IconView tray_icon_data();  // made from icons/tray.png at build time
}

namespace kv::app {

namespace {

// The maker named in the tooltip.
constexpr std::string_view kMakerByline = "korvendal.dev";

}  // namespace

Result<RgbaBitmap> tray_icon_image() {
  const config::IconView carried = config::tray_icon_data();
  // The byte count must match four bytes per pixel, so 44 × 44 needs exactly 7744; widening to
  // size_t first keeps the product from being computed in a narrower type.
  if (!carried.width || !carried.height || carried.pixels.size() != std::size_t{carried.width} * carried.height * 4)
    return fail("the status-bar image is missing");
  return RgbaBitmap{carried.width, carried.height, {carried.pixels.begin(), carried.pixels.end()}};
}

std::string tray_tooltip() {
  return "Korvendal by " + std::string(kMakerByline);
}

Status build_status_bar_item(shell::App& app) {
  auto icon = tray_icon_image();
  if (!icon) return fail(icon.error());
  auto menu = tray_menu(update_menu_items(app));
  if (!menu) return fail(menu.error());
  auto items = app.state_of<shell::StatusItems>();
  if (!items) return fail("the status-bar service is not available");

  shell::StatusItemOptions o;
  o.id = std::string(kStatusItemId);
  o.menu = std::move(*menu);
  o.tooltip = tray_tooltip();
  o.icon = std::move(*icon);
  o.icon_is_template = true;
  o.menu_on_left_click = true;
  o.on_menu_event = [](shell::App& a, const std::string& id) { on_tray_menu_event(a, id); };
  o.on_event = on_tray_icon_event;
  auto built = items->build(app, std::move(o));
  if (!built) return fail(built.error());
  return {};
}

void set_tray_visible(shell::App& app, bool visible) {
  auto items = app.state_of<shell::StatusItems>();
  // Without the service or the item there is nothing to switch, and the request is dropped
  // silently.
  if (!items) return;
  if (auto item = items->get(kStatusItemId)) item->set_visible(visible);
}

}  // namespace kv::app
