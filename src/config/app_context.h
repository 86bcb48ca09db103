#pragma once
// The record the window shell is built from: product identity and version,
// page policy, update source, the embedded pages, page permissions and the
// scripts injected into every page. Constant after start-up.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/icon_data.h"
#include "config/page_permissions.h"
#include "config/page_table.h"
#include "core/semver.h"

namespace kv::config {

struct WindowDescription {
  std::string label;
};

struct DmgLayout {
  int window_width = 0, window_height = 0;
  int app_x = 0, app_y = 0;
  int applications_x = 0, applications_y = 0;
};

struct ProductConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::vector<WindowDescription> window_list;
  std::optional<std::string> content_security_policy;
  bool freeze_prototype = false;
  bool csp_modification = true;
  bool page_file_access = false;
  std::vector<std::string> page_file_access_paths;
  bool transparent_windows = true;  // overlay windows rely on it
  bool global_page_api = true;
  std::string frontend_folder;
  std::vector<std::string> bundle_icons;
  std::optional<std::string> bundle_minimum_system_version;
  DmgLayout dmg_layout;
  std::map<std::string, nlohmann::ordered_json> plugins;
};

struct ProductInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

using InjectedScripts = std::optional<std::vector<std::string>>;

struct AppContext {
  ProductConfig config;
  const PageTable* pages = nullptr;
  IconView default_window_icon;
  std::optional<std::vector<unsigned char>> app_icon;
  std::optional<IconView> tray_icon;
  ProductInfo package_info;
  PagePermissionTable permissions;
  InjectedScripts injected_scripts;
};

// The product's own values, compiled in.
std::string_view product_identifier();
std::string_view product_version_text();
std::string_view product_website();
std::string update_endpoint();  // "https://{host}/korvendal/latest.json"
std::string_view update_public_key();
std::string_view content_security_policy();

// "{id}_si.sock" with every "." and "-" of the identifier made "_".
std::string single_instance_socket_name(std::string_view identifier);
// "/tmp/" and that name.
std::string single_instance_socket_path(std::string_view identifier);

// Builds the record; fails (fatally for the caller) when the version or a
// window pattern does not parse.
Result<AppContext> build_app_context(const PageTable& pages, IconView default_window_icon,
                                     std::span<const std::string_view> injected_scripts,
                                     std::string_view version_text = product_version_text());

}  // namespace kv::config
