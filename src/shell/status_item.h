#pragma once
// Status-bar items: an icon in the desktop's tray area with a menu, a
// tooltip and click events. A service of the shell, managed as state.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/rgba_bitmap.h"
#include "shell/menu.h"

namespace kv::shell {

class App;

struct StatusItemEvent {
  enum class Kind { Click, DoubleClick, PointerEnter, PointerMove, PointerLeave };
  enum class Button { None, Left, Middle, Right };
  Kind kind = Kind::Click;
  Button button = Button::None;
};

struct StatusItemOptions {
  std::string id;
  Menu menu;
  std::string tooltip;
  std::optional<RgbaBitmap> icon;
  // Only the icon's alpha counts: the desktop tints it to suit its panel.
  bool icon_is_template = false;
  bool menu_on_left_click = true;
  // Registered as an application-wide menu listener: it hears every menu's clicks.
  std::function<void(App&, const std::string& id)> on_menu_event;
  std::function<void(App&, const StatusItemEvent&)> on_event;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual const std::string& id() const = 0;
  // From any thread; a failure is ignored.
  virtual void set_visible(bool visible) = 0;
};

class StatusItems {
 public:
  virtual ~StatusItems() = default;
  // Main thread. The item starts hidden. Fails when the id is taken or the
  // desktop cannot make the item.
  virtual Result<std::shared_ptr<StatusItem>> build(App& app, StatusItemOptions options) = 0;
  virtual std::shared_ptr<StatusItem> get(std::string_view id) = 0;  // null when none
};

}  // namespace kv::shell
