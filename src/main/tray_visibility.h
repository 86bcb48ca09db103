/*
 * Abstract switch for tray visibility, deletable through a base pointer.
 */
#pragma once

namespace kv::app {

class TrayVisibility {
 public:
  virtual ~TrayVisibility() = default;
  virtual void set_tray_visible(bool visible) = 0;
};

}  // namespace kv::app
