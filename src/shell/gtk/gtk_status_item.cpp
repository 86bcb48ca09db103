#include "shell/gtk/gtk_status_item.h"

#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/app_context.h"
#include "platform/linux/glib_closures.h"
#include "shell/app.h"
#include "shell/gtk/gtk_menus.h"
#include "shell/symbolic_icon.h"

namespace kv::shell::gtk {

using namespace glib;

namespace {

constexpr const char* kStateKey = "kv-status-item";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPathPrefix = "/org/ayatana/NotificationItem/";

using Event = StatusItemEvent;

// What the callbacks of one item share; lives as long as the item.
struct ItemState {
  App* app = nullptr;
  std::string tooltip;
  bool menu_on_left_click = true;
  std::function<void(App&, const Event&)> on_event;
  GtkStatusIcon* tray_icon = nullptr;  // while the tray form stands in
  std::string icon_folder;             // where the host finds the icon
  guint click_timer = 0;

  void report(const Event& e) {
    if (!on_event || !app) return;
    try {
      on_event(*app, e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "status-bar event failed: %s\n", ex.what());
    }
  }
  void cancel_click() {
    if (click_timer) g_source_remove(click_timer);
    click_timer = 0;
  }
};

ItemState* state_of(AppIndicator* self) {
  return static_cast<ItemState*>(g_object_get_data(G_OBJECT(self), kStateKey));
}

Event::Button button_of(guint button) {
  switch (button) {
    case 1:
      return Event::Button::Left;
    case 2:
      return Event::Button::Middle;
    case 3:
      return Event::Button::Right;
    default:
      return Event::Button::None;
  }
}

guint double_click_ms() {
  gint ms = 400;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &ms, nullptr);
  return static_cast<guint>(std::max(ms, 1));
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// The tray form: tells a double click from a click, which opens the menu.
gboolean on_tray_press(GtkStatusIcon*, GdkEventButton* event, gpointer p) {
  auto* st = static_cast<ItemState*>(p);
  if (event->type == GDK_2BUTTON_PRESS) {
    st->cancel_click();
    st->report({Event::Kind::DoubleClick, button_of(event->button)});
    return TRUE;
  }
  if (event->type != GDK_BUTTON_PRESS) return TRUE;
  if (event->button != 1) {
    st->report({Event::Kind::Click, button_of(event->button)});
    return FALSE;  // a right click opens the menu at once
  }
  st->cancel_click();
  st->click_timer = timeout_once(double_click_ms(), [s = st] {
    s->click_timer = 0;
    s->report({Event::Kind::Click, Event::Button::Left});
    if (s->menu_on_left_click && s->tray_icon) g_signal_emit_by_name(s->tray_icon, "activate");
  });
  return TRUE;
}

GtkStatusIcon* (*library_fallback)(AppIndicator*) = nullptr;
void (*library_unfallback)(AppIndicator*, GtkStatusIcon*) = nullptr;

// The library's tray icon gets no tooltip and no double click of its own.
// Its search for the icon folder among the icon theme's folders, whenever it
// shows that icon, runs past the end of the list when the folder is not
// found: the folder is withdrawn while the tray icon stands in (the icon is
// found through the default theme, which holds the folder), and given back
// for the status-notifier host when one comes.
GtkStatusIcon* fallback(AppIndicator* self) {
  app_indicator_set_icon_theme_path(self, nullptr);
  GtkStatusIcon* icon = library_fallback(self);
  ItemState* st = state_of(self);
  if (!icon || !st) return icon;
  st->tray_icon = icon;
  gtk_status_icon_set_tooltip_text(icon, st->tooltip.c_str());
  connect_function<on_tray_press>(icon, "button-press-event", st);
  return icon;
}

G_GNUC_END_IGNORE_DEPRECATIONS

void unfallback(AppIndicator* self, GtkStatusIcon* icon) {
  ItemState* st = state_of(self);
  if (st) {
    st->cancel_click();
    g_signal_handlers_disconnect_by_data(icon, st);
    st->tray_icon = nullptr;
  }
  library_unfallback(self, icon);
  if (st && !st->icon_folder.empty()) app_indicator_set_icon_theme_path(self, st->icon_folder.c_str());
}

void class_init(gpointer klass, gpointer) {
  auto* k = static_cast<AppIndicatorClass*>(klass);
  library_fallback = k->fallback;
  library_unfallback = k->unfallback;
  k->fallback = fallback;
  k->unfallback = unfallback;
}

GType indicator_type() {
  static const GType type =
      g_type_register_static_simple(APP_INDICATOR_TYPE, "KvStatusIndicator", sizeof(AppIndicatorClass), class_init,
                                    sizeof(AppIndicator), nullptr, GTypeFlags(0));
  return type;
}

// The item's object path, as the library derives it from the id.
std::string item_path(const std::string& id) {
  std::string clean = id;
  for (char& c : clean)
    if (!g_ascii_isalnum(c)) c = '_';
  return kItemPathPrefix + clean;
}

// The host's activations arrive as method calls the library does not pass
// on; they are watched on the way in (on the bus's own thread).
struct BusWatch {
  std::weak_ptr<ItemState> state;
  std::string path;
};

GDBusMessage* watch_item_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer p) {
  auto* watch = static_cast<BusWatch*>(p);
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* path = g_dbus_message_get_path(message);
  if (g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) != 0 || !path || watch->path != path)
    return message;
  std::string_view member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
  std::optional<Event> event;
  if (member == "SecondaryActivate" || member == "XAyatanaSecondaryActivate")
    event = Event{Event::Kind::DoubleClick, Event::Button::Middle};
  else if (member == "Activate")
    event = Event{Event::Kind::Click, Event::Button::Left};
  if (!event) return message;
  if (auto st = watch->state.lock(); st && st->app)
    st->app->post([weak = watch->state, e = *event] {
      if (auto s = weak.lock()) s->report(e);
    });
  return message;
}

// The tray icon finds the icon by name through the default icon theme.
void add_to_default_icon_theme(const std::string& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme || folder.empty()) return;
  gchar** folders = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &folders, &count);
  GStrvPtr path(folders);
  bool found = false;
  for (gint i = 0; i < count && !found; ++i) found = g_strcmp0(path.get()[i], folder.c_str()) == 0;
  if (!found) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

// Writes `file` through a neighbour that takes its name once complete: the
// desktop never reads half a file.
template <typename Write>
bool write_in_one_step(const std::filesystem::path& file, Write write) {
  const std::string part = file.string() + ".part";
  if (!write(part)) return false;
  std::error_code ec;
  std::filesystem::rename(part, file, ec);
  return !ec;
}

bool save_png(const std::filesystem::path& file, const RgbaBitmap& image) {
  if (image.pixels.size() < image.row_bytes() * image.height || !image.width || !image.height) return false;
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                        static_cast<int>(image.width), static_cast<int>(image.height),
                                                        static_cast<int>(image.row_bytes()), nullptr, nullptr));
  return write_in_one_step(file, [&](const std::string& part) {
    return gdk_pixbuf_save(pixbuf.get(), part.c_str(), "png", nullptr, nullptr);
  });
}

bool save_text(const std::filesystem::path& file, const std::string& text) {
  return write_in_one_step(file, [&](const std::string& part) {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
  });
}

// A template's shape in GTK's symbolic PNG form: black where the template
// has alpha, which GTK paints in the colour of the panel.
RgbaBitmap symbolic_png_image(const RgbaBitmap& image) {
  RgbaBitmap out{image.width, image.height, std::vector<std::uint8_t>(std::size_t{image.width} * image.height * 4, 0)};
  if (image.pixels.size() < image.row_bytes() * image.height) return out;
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x)
      out.pixels[(std::size_t{y} * image.width + x) * 4 + 3] = image.pixels[y * image.row_bytes() + x * 4 + 3];
  return out;
}

// Writes the icon where the desktop looks for it; false when it cannot. A
// template goes out as a symbolic SVG for the status-notifier hosts, and as
// a symbolic PNG too, which GTK's own tray icon picks before the SVG: the
// SVG loader it would otherwise bring in stays in memory for as long as the
// program runs.
bool write_icon(const std::string& folder, const std::string& name, const RgbaBitmap& image, bool is_template) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  fs::permissions(folder, fs::perms::owner_all, ec);
  if (!is_template) return save_png(fs::path(folder) / (name + ".png"), image);
  return save_png(fs::path(folder) / (name + ".symbolic.png"), symbolic_png_image(image)) &&
         save_text(fs::path(folder) / (name + ".svg"), symbolic_svg(image));
}

}  // namespace

class GtkStatusItems::Item final : public StatusItem, public std::enable_shared_from_this<Item> {
 public:
  Item(std::string id, App& app, std::shared_ptr<ItemState> state, GObjectPtr<AppIndicator> indicator)
      : id_(std::move(id)), app_(app), state_(std::move(state)), indicator_(std::move(indicator)) {
    // Without a session bus the library shows the tray icon, which needs no watching.
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (bus_) {
      // A message the watch failed on goes on its way untouched.
      auto watch = +[](GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer p) {
        return firewall([&] { return watch_item_calls(bus, message, incoming, p); }, message);
      };
      filter_ = g_dbus_connection_add_filter(bus_.get(), watch,
                                             new BusWatch{state_, item_path(app_indicator_get_id(indicator_.get()))},
                                             [](gpointer p) { delete static_cast<BusWatch*>(p); });
    }
  }

  ~Item() override {
    if (bus_ && filter_) g_dbus_connection_remove_filter(bus_.get(), filter_);
    // The library may keep its object a little longer: it must not reach the state after this.
    state_->cancel_click();
    if (state_->tray_icon) g_signal_handlers_disconnect_by_data(state_->tray_icon, state_.get());
    state_->app = nullptr;
    g_object_set_data(G_OBJECT(indicator_.get()), kStateKey, nullptr);
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
  }

  const std::string& id() const override { return id_; }

  void set_visible(bool visible) override {
    app_.post([weak = weak_from_this(), visible] {
      if (auto self = weak.lock())
        app_indicator_set_status(self->indicator_.get(),
                                 visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    });
  }

 private:
  std::string id_;
  App& app_;
  std::shared_ptr<ItemState> state_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GDBusConnection> bus_;
  guint filter_ = 0;
};

GtkStatusItems::GtkStatusItems(std::shared_ptr<GtkMenus> menus, std::string icon_folder)
    : menus_(std::move(menus)), icon_folder_(std::move(icon_folder)) {}

GtkStatusItems::~GtkStatusItems() = default;

Result<std::shared_ptr<StatusItem>> GtkStatusItems::build(App& app, StatusItemOptions o) {
  if (!app.on_main_thread()) return fail("status-bar items are built on the main thread");
  if (o.id.empty()) return fail("a status-bar item needs an id");
  {
    std::lock_guard lock(mutex_);
    if (items_.contains(o.id)) return fail("a status-bar item with id " + o.id + " already exists");
  }
  auto state = std::make_shared<ItemState>();
  state->app = &app;
  state->tooltip = o.tooltip;
  state->menu_on_left_click = o.menu_on_left_click;
  state->on_event = std::move(o.on_event);

  // The desktop finds the icon by name in the folder it is written to; an
  // icon that cannot be written leaves the item without one.
  const std::string name = app.context().package_info.package_name + "-" + o.id;
  const std::string icon_name = name + (o.icon_is_template ? "-symbolic" : "");
  if (o.icon) (void)write_icon(icon_folder_, icon_name, *o.icon, o.icon_is_template);
  add_to_default_icon_theme(icon_folder_);
  state->icon_folder = icon_folder_;

  GObjectPtr<AppIndicator> indicator(APP_INDICATOR(g_object_new(
      indicator_type(), "id", name.c_str(), "category", "ApplicationStatus", "icon-name", icon_name.c_str(),
      "icon-theme-path", icon_folder_.empty() ? nullptr : icon_folder_.c_str(), nullptr)));
  if (!indicator) return fail("the status-bar item could not be made");
  g_object_set_data(G_OBJECT(indicator.get()), kStateKey, state.get());
  app_indicator_set_title(indicator.get(), o.tooltip.c_str());
  app_indicator_set_menu(indicator.get(), GTK_MENU(menus_->build_menu(o.menu)));
  app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
  if (o.on_menu_event) app.listen_menu_events(std::move(o.on_menu_event));

  auto item = std::make_shared<Item>(o.id, app, std::move(state), std::move(indicator));
  std::lock_guard lock(mutex_);
  items_.emplace(o.id, item);
  return std::shared_ptr<StatusItem>(item);
}

std::shared_ptr<StatusItem> GtkStatusItems::get(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

}  // namespace kv::shell::gtk
