/*
 * Builds the table of grants for shell commands from two static lists of command groups, then
 * judges page calls against it. build_page_permissions turns each group into a manifest, gathers
 * the core groups' defaults into one umbrella set, and resolves permission names through the
 * manifests into grants keyed by full command name. check_page_call reads only the finished
 * grants, denials before allowances, so a shell command without an admitting grant is refused.
 */
#include "config/page_permissions.h"

namespace kv::config {

// Both parts are required: "shell:window|close" qualifies, while "shell:window" has no bar and
// counts as an application command.
bool is_shell_command(std::string_view name) {
  return name.starts_with(kShellCommandPrefix) && name.find('|') != std::string_view::npos;
}

namespace {

struct GroupDecl {
  std::string_view group;
  std::vector<std::string_view> defaults;  // commands allowed by the default set
  std::vector<std::string_view> extra;     // commands with a permission outside the default set
};

// The shell's own command groups and those of its services. Only the commands
// this shell actually serves are declared.
const std::vector<GroupDecl>& core_groups() {
  static const std::vector<GroupDecl> groups = {
      {"app", {"name", "version", "identifier"}, {}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"window",
       {"label", "title", "is_visible", "is_focused", "is_minimized", "is_decorated", "is_resizable", "inner_size",
        "scale_factor"},
       {"close", "destroy", "set_title", "set_size", "set_position", "show", "hide"}},
  };
  return groups;
}

// These groups have empty default sets and build_page_permissions grants none of their
// permissions, so a page calling "shell:updater|check" is refused until a grant is added there.
const std::vector<GroupDecl>& service_groups() {
  static const std::vector<GroupDecl> groups = {
      {"autostart", {}, {"enable", "disable", "is_enabled"}},
      {"global-shortcut", {}, {"is_registered", "register", "unregister", "unregister_all"}},
      {"updater", {}, {"check", "download_and_install"}},
  };
  return groups;
}

std::string command_name(std::string_view group, std::string_view cmd) {
  return std::string(kShellCommandPrefix) + std::string(group) + "|" + std::string(cmd);
}

// A default command gets just an "allow-" permission and joins the default set. An extra one gets
// an "allow-" and "deny-" pair, as "close" does for "shell:window|close", and takes effect only
// when granted by name.
PermissionManifest manifest_of(const GroupDecl& g) {
  PermissionManifest m;
  for (auto cmd : g.defaults) {
    std::string perm = "allow-" + std::string(cmd);
    m.permissions[perm] = {command_name(g.group, cmd), true};
    m.default_set.push_back(perm);
  }
  for (auto cmd : g.extra) {
    m.permissions["allow-" + std::string(cmd)] = {command_name(g.group, cmd), true};
    m.permissions["deny-" + std::string(cmd)] = {command_name(g.group, cmd), false};
  }
  return m;
}

}  // namespace

Result<PagePermissionTable> build_page_permissions() {
  PagePermissionTable t;
  PermissionManifest umbrella;
  for (const auto& g : core_groups()) {
    t.manifests[std::string(g.group)] = manifest_of(g);
    for (const auto& perm : t.manifests[std::string(g.group)].default_set)
      umbrella.default_set.push_back(std::string(g.group) + ":" + perm);
  }
  // The umbrella has no permissions of its own. Its entries carry the owning group, as in
  // "window:allow-title", and must be split before grant_all can resolve them.
  t.manifests["core"] = umbrella;
  for (const auto& g : service_groups()) t.manifests[std::string(g.group)] = manifest_of(g);

  auto every_window = GlobPattern::parse("*");
  if (!every_window) return fail("invalid window pattern: " + every_window.error());
  // at() throws on an unknown name, so each group and permission passed in must be one that
  // manifest_of has already entered.
  auto grant_all = [&](const std::string& group, const std::string& perm) {
    const Permission& p = t.manifests.at(group).permissions.at(perm);
    CommandGrant g;
    g.window_patterns.push_back(*every_window);
    (p.allow ? t.allowed : t.denied)[p.command].push_back(std::move(g));
  };

  // The umbrella set, then events and window queries a second time, then the
  // window's own close, destroy and title.
  for (const auto& entry : t.manifests.at("core").default_set) {
    // The first colon ends the group name: "window:allow-title" gives "window" and "allow-title".
    auto colon = entry.find(':');
    grant_all(entry.substr(0, colon), entry.substr(colon + 1));
  }
  // The repeat leaves "shell:event|listen" with two equal grants. Answers stay the same, because
  // the check stops at the first grant that admits.
  for (const std::string group : {"event", "window"})
    for (const auto& perm : std::vector(t.manifests.at(group).default_set)) grant_all(group, perm);
  for (const std::string perm : {"allow-close", "allow-destroy", "allow-set_title"}) grant_all("window", perm);
  return t;
}

namespace {

// One matching window pattern is enough; a grant without window patterns admits nothing, and
// neither does one of Remote origin.
bool grant_admits(const CommandGrant& g, std::string_view label, bool local_page) {
  if (g.origin != CommandGrant::Origin::Local || !local_page) return false;
  for (const auto& p : g.window_patterns)
    if (p.matches(label)) return true;
  return false;
}

}  // namespace

Status check_page_call(const PagePermissionTable& table, std::string_view command, std::string_view label,
                       bool local_page) {
  // The page's origin is tested here because these names never reach grant_admits, which makes the
  // same test for shell commands.
  if (!is_shell_command(command)) {
    if (!local_page) return fail("only pages of Korvendal may call its commands");
    return {};
  }
  std::string name(command);
  // Denials come first so that one would override an allowance for the same command and window.
  // The build currently grants allowing permissions only, which leaves this map empty.
  if (auto d = table.denied.find(name); d != table.denied.end())
    for (const auto& g : d->second)
      if (grant_admits(g, label, local_page)) return fail(name + " is not allowed in window " + std::string(label));
  if (auto a = table.allowed.find(name); a != table.allowed.end())
    for (const auto& g : a->second)
      if (grant_admits(g, label, local_page)) return {};
  return fail(name + " is not allowed in window " + std::string(label));
}

}  // namespace kv::config
