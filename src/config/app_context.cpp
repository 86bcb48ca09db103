/*
 * Turns the compiled-in product values into the strings and the AppContext that the shell starts
 * from. The small accessors feed build_app_context, which fills the configuration first, then
 * parses the version and builds the page permissions; a failure in either returns an error instead
 * of the record. The context points at the caller's page table, which must outlive it.
 */
#include "config/app_context.h"

namespace kv::config {

std::string_view product_identifier() {
  return KV_IDENTIFIER;
}
std::string_view product_version_text() {
  return KV_VERSION;
}
std::string_view product_website() {
  return KV_WEBSITE;
}
std::string update_endpoint() {
  return std::string("https://") + KV_UPDATE_HOST + "/korvendal/latest.json";
}
std::string_view update_public_key() {
  return KV_UPDATE_PUBKEY;
}

std::string_view content_security_policy() {
  // connect-src names both origins of the page-to-native channel.
  return "default-src 'self'; connect-src ipc://localhost http://ipc.localhost; img-src 'self' data:; "
         "style-src 'self' 'unsafe-inline'; script-src 'self'";
}

std::string single_instance_socket_name(std::string_view identifier) {
  std::string id(identifier);
  // "org.foo-bar" becomes "org_foo_bar", giving "org_foo_bar_si.sock".
  for (char& c : id)
    if (c == '.' || c == '-') c = '_';
  return id + "_si.sock";
}

std::string single_instance_socket_path(std::string_view identifier) {
  return "/tmp/" + single_instance_socket_name(identifier);
}

Result<AppContext> build_app_context(const PageTable& pages, IconView default_window_icon,
                                     std::span<const std::string_view> injected_scripts,
                                     std::string_view version_text) {
  AppContext ctx;
  ProductConfig& c = ctx.config;
  c.product_name = "Korvendal";
  c.version = std::string(version_text);
  c.identifier = std::string(product_identifier());
  c.content_security_policy = std::string(content_security_policy());
  c.frontend_folder = "../ui";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
  c.bundle_minimum_system_version = "10.13";
  // In field order: a 660 by 400 window with its two points 150 either side of the middle, 330 -
  // 180 and 480 - 330.
  c.dmg_layout = {660, 400, 180, 170, 480, 170};
  nlohmann::ordered_json updater;
  updater["endpoints"] = nlohmann::ordered_json::array({update_endpoint()});
  updater["pubkey"] = std::string(update_public_key());
  // The inner pair starts with a string, so this becomes an object with one key, not an array.
  updater["windows"] = {{"installMode", "passive"}};
  c.plugins["updater"] = std::move(updater);

  auto version = SemVer::parse(version_text);
  if (!version) return fail("invalid product version \"" + std::string(version_text) + "\": " + version.error());
  ctx.package_info = {*c.product_name, *version, "Korvendal", "Compact global-shortcut region screenshot tool",
                      "korvendal"};

  auto permissions = build_page_permissions();
  if (!permissions) return fail(permissions.error());
  ctx.permissions = std::move(*permissions);

  ctx.pages = &pages;
  ctx.default_window_icon = default_window_icon;
  // Copied into owned strings, so the caller's views need not last; an empty span still gives a
  // present, empty list.
  ctx.injected_scripts = std::vector<std::string>(injected_scripts.begin(), injected_scripts.end());
  return ctx;
}

}  // namespace kv::config
