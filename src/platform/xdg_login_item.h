#pragma once
// Launch at login as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/{identifier}.desktop (~/.config when unset).
// Enabled means the entry exists and does not say Hidden=true.
#include <string>
#include <vector>

#include "platform/login_item.h"

namespace kv::platform {

class XdgLoginItem final : public LoginItem {
 public:
  XdgLoginItem(std::string identifier, std::string program, std::vector<std::string> arguments);

  // The running program's own path (/proc/self/exe) started with `arguments`.
  static Result<XdgLoginItem> for_this_program(std::string identifier, std::vector<std::string> arguments);

  Status enable() override;   // writes the entry whole (temporary file, then rename)
  Status disable() override;  // removes it; nothing to remove is fine
  Result<bool> is_enabled() override;

  // Looked up at each call, so a changed environment is honoured.
  Result<std::string> entry_path() const;

 private:
  std::string identifier_;
  std::string program_;
  std::vector<std::string> arguments_;
};

}  // namespace kv::platform
