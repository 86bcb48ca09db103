#pragma once
// Showing or hiding the status-bar item, as the settings save asks for it.
// The status-bar subsystem manages an implementation in the shell's state.

namespace kv::app {

class TrayVisibility {
 public:
  virtual ~TrayVisibility() = default;
  virtual void set_tray_visible(bool visible) = 0;
};

}  // namespace kv::app
