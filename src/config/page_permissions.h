#pragma once
// Which of the shell's own commands a page may call. Shell commands are named
// "shell:{group}|{command}"; any other name is an application command and
// passes without consulting the table.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/glob.h"
#include "core/result.h"

namespace kv::config {

inline constexpr std::string_view kShellCommandPrefix = "shell:";

struct CommandGrant {
  enum class Origin { Local, Remote };
  Origin origin = Origin::Local;
  std::string remote_pattern;  // only for Origin::Remote
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  std::optional<std::string> scope;
};

struct Permission {
  std::string command;  // "shell:window|close"
  bool allow = true;
};

struct PermissionManifest {
  std::vector<std::string> default_set;           // permission names
  std::map<std::string, Permission> permissions;  // by permission name
};

struct PagePermissionTable {
  std::map<std::string, PermissionManifest> manifests;  // by group name
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
};

bool is_shell_command(std::string_view name);

// The table every page is held to; fails only when a window pattern does not parse.
Result<PagePermissionTable> build_page_permissions();

// Whether a page in window `label` may make this call. `local_page` is true for
// pages served from the page table; nothing else may call anything.
Status check_page_call(const PagePermissionTable& table, std::string_view command, std::string_view label,
                       bool local_page);

}  // namespace kv::config
