#pragma once
// System-wide keyboard shortcuts: combinations registered here reach the
// handler wherever the keyboard focus is. The X11 implementation lives in
// platform/linux; tests use fakes.
#include <functional>
#include <string_view>

#include "core/result.h"
#include "platform/accelerator.h"

namespace kv::platform {

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
 public:
  using Handler = std::function<void(const Accelerator& shortcut, ShortcutState state)>;

  virtual ~GlobalShortcuts() = default;

  Result<Accelerator> parse(std::string_view text) const { return parse_accelerator(text); }

  // Registering a combination that is registered already succeeds and changes
  // nothing; so does unregistering one that is not registered.
  virtual Status register_shortcut(const Accelerator& shortcut) = 0;
  virtual Status unregister(const Accelerator& shortcut) = 0;
  virtual Status unregister_all() = 0;
  virtual bool is_registered(const Accelerator& shortcut) const = 0;

  // The one handler of every registered shortcut; one press held down (with
  // the key repeating) gives one Pressed and one Released.
  virtual void set_handler(Handler handler) = 0;
};

}  // namespace kv::platform
