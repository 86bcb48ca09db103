#pragma once
// Launch at login: a per-user item that starts the program when the user's
// session starts. The XDG implementation is xdg_login_item.h; tests use fakes.
#include "core/result.h"

namespace kv::platform {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

}  // namespace kv::platform
