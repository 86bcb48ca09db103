// Test helper: a StatusNotifierWatcher on the session bus, and a panel's view
// of the status-bar items registered with it.
//   sni_watcher watch            be the watcher until stopped; prints "ready", then
//                                "registered SERVICE/PATH" for every item
//   sni_watcher show             the latest item's properties and menu, one per line:
//                                "Title=...", "Status=...", "IconName=...", "IconThemePath=...",
//                                "menu: LABEL" or "menu: -" for a separator
//   sni_watcher click LABEL      clicks the menu item with that label, as a panel does
//   sni_watcher secondary        the panel's secondary activation (a middle click)
#include <gio/gio.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// GDBus checks incoming calls against this description, so on_call can rely on getting one string
// for either method. watch() registers the first interface in it.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// Gives back one reference, so wrap only values whose reference the holder owns.
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Kept in order of registration, and find_item picks the last. An entry stays when its item goes
// away, and registering again adds another.
std::vector<std::string> registered;
GMainLoop* loop = nullptr;

// Records and announces new items. "/StatusNotifierItem" sent by :1.42 is stored as
// ":1.42/StatusNotifierItem", while a service name is kept as given. A host registration is
// answered but not recorded.
void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  const char* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // A path alone names an object of the caller.
    std::string item = arg[0] == '/' ? std::string(sender) + arg : std::string(arg);
    registered.push_back(item);
    std::printf("registered %s\n", item.c_str());
    // Without the flush, a test reading through a pipe could wait for a line still sitting in the
    // buffer.
    std::fflush(stdout);
    g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
  }
  // An empty reply serves both methods; without one the caller would wait for its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**, gpointer) {
  if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& item : registered) g_variant_builder_add(&b, "s", item.c_str());
    return g_variant_builder_end(&b);
  }
  // Reports a panel as present although this tool draws none, since an item may stay away without
  // one.
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  // ProtocolVersion is the one declared property left at this point.
  return g_variant_new_int32(0);
}

int watch() {
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!info || !bus) {
    std::fprintf(stderr, "watch: %s\n", error ? error->message : "no bus");
    return 1;
  }
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  // The object is in place before the name is requested, so a program that sees the name appear
  // can call it right away.
  g_dbus_connection_register_object(bus, kWatcherPath, info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  loop = g_main_loop_new(nullptr, FALSE);
  // The request is asynchronous: its callbacks run from the main loop below, so "ready" means that
  // the name is really held.
  g_bus_own_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer) {
        std::fprintf(stderr, "watch: the watcher name is taken\n");
        g_main_loop_quit(loop);
      },
      nullptr, nullptr);
  std::signal(SIGTERM, [](int) { g_main_loop_quit(loop); });
  g_main_loop_run(loop);
  return 0;
}

// Addresses one object on the bus; find_item uses it for the watcher itself as well.
struct Item {
  GDBusConnection* bus = nullptr;
  std::string service, path;
};

// Blocks for at most five seconds. On failure it prints the reason and returns null, so callers
// need only test the pointer. The path is a parameter of its own because an item's menu can live
// at a different path from the item.
VariantPtr call(const Item& item, const char* path, const char* interface, const char* method, GVariant* params) {
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(item.bus, item.service.c_str(), path, interface, method, params, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
  if (!reply) std::fprintf(stderr, "%s: %s\n", method, error ? error->message : "no reply");
  if (error) g_error_free(error);
  return reply;
}

VariantPtr property(const Item& item, const char* name) {
  auto reply = call(item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kItemInterface, name));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // The "v" format unwraps the value and hands over a new reference, which the returned pointer
  // then owns.
  g_variant_get(reply.get(), "(v)", &value);
  return VariantPtr(value);
}

bool find_item(Item& item) {
  item.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!item.bus) return false;
  Item watcher{item.bus, kWatcherName, kWatcherPath};
  auto reply = call(watcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"));
  if (!reply) return false;
  GVariant* list = nullptr;
  g_variant_get(reply.get(), "(v)", &list);
  VariantPtr owned(list);
  const gsize n = g_variant_n_children(list);
  // This also keeps n - 1 below from wrapping around, as gsize is unsigned.
  if (n == 0) return false;
  const char* latest = nullptr;
  g_variant_get_child(list, n - 1, "&s", &latest);
  std::string address(latest);
  // ":1.42/StatusNotifierItem" splits into ":1.42" and "/StatusNotifierItem". Without a slash the
  // whole text is the service, and the usual path is assumed.
  const auto slash = address.find('/');
  item.service = address.substr(0, slash);
  item.path = slash == std::string::npos ? "/StatusNotifierItem" : address.substr(slash);
  return true;
}

std::string menu_path(const Item& item) {
  auto v = property(item, "Menu");
  // Menu holds an object path, which g_variant_get_string accepts just like a string.
  return v ? g_variant_get_string(v.get(), nullptr) : "";
}

struct MenuEntry {
  // Chosen by the item; click() sends it back to say which entry is meant.
  int id = 0;
  std::string label;
  bool separator = false;
};

std::vector<MenuEntry> menu_entries(const Item& item) {
  std::vector<MenuEntry> out;
  // Asks for the layout below the root entry 0, to full depth (-1); the empty name list requests
  // all properties.
  auto reply = call(item, menu_path(item).c_str(), kMenuInterface, "GetLayout",
                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return out;
  // The reply is a revision and a layout, and the layout is an id, properties and children. Only
  // the root's direct children are read, so entries inside submenus are not found.
  VariantPtr layout(g_variant_get_child_value(reply.get(), 1));
  VariantPtr children(g_variant_get_child_value(layout.get(), 2));
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    VariantPtr boxed(g_variant_get_child_value(children.get(), i));
    VariantPtr child(g_variant_get_variant(boxed.get()));
    MenuEntry e;
    VariantPtr props;
    GVariant* p = nullptr;
    // The "@" hands over the dictionary as a new reference, which props takes on the next line;
    // the null skips the entry's own children.
    g_variant_get(child.get(), "(i@a{sv}@av)", &e.id, &p, nullptr);
    props.reset(p);
    const char* text = nullptr;
    if (g_variant_lookup(props.get(), "label", "&s", &text)) e.label = text;
    const char* type = nullptr;
    e.separator = g_variant_lookup(props.get(), "type", "&s", &type) && g_strcmp0(type, "separator") == 0;
    // An entry without this property counts as visible, because a failed lookup leaves the default
    // alone. The type must be gboolean, as "b" writes a value of that size.
    gboolean visible = TRUE;
    g_variant_lookup(props.get(), "visible", "b", &visible);
    if (visible) out.push_back(e);
  }
  return out;
}

int show(const Item& item) {
  for (const char* name : {"Id", "Title", "Status", "IconName", "IconThemePath"}) {
    // A property that cannot be read still gets its line, with nothing after the equals sign.
    auto v = property(item, name);
    std::printf("%s=%s\n", name, v ? g_variant_get_string(v.get(), nullptr) : "");
  }
  for (const auto& e : menu_entries(item)) std::printf("menu: %s\n", e.separator ? "-" : e.label.c_str());
  return 0;
}

// Fetches the menu afresh and clicks the first visible entry whose label matches exactly, so an
// entry labelled "_Quit" is not found as "Quit".
int click(const Item& item, const std::string& label) {
  for (const auto& e : menu_entries(item))
    if (!e.separator && e.label == label) {
      auto reply = call(item, menu_path(item).c_str(), kMenuInterface, "Event",
                        g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
      return reply ? 0 : 1;
    }
  std::fprintf(stderr, "click: no menu item \"%s\"\n", label.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  // Comes before find_item, which needs a watcher that is already running.
  if (mode == "watch") return watch();
  Item item;
  // The item is looked up before the mode is checked, so a misspelt mode exits with 1 when nothing
  // is registered and with 2 otherwise.
  if (!find_item(item)) {
    std::fprintf(stderr, "no status-bar item is registered\n");
    return 1;
  }
  if (mode == "show") return show(item);
  if (mode == "click" && argc == 3) return click(item, argv[2]);
  if (mode == "secondary")
    return call(item, item.path.c_str(), kItemInterface, "SecondaryActivate", g_variant_new("(ii)", 0, 0)) ? 0 : 1;
  return 2;
}
