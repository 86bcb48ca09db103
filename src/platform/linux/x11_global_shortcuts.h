#pragma once
// Global shortcuts as passive key grabs on the X root window. Needs GTK
// initialised on an X11 display. Main thread only: every method (and the
// destructor) must run on the thread that created it, where the handler runs too.
#include <memory>

#include "platform/global_shortcuts.h"

namespace kv::platform::x11 {

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  static Result<std::unique_ptr<X11GlobalShortcuts>> create();
  ~X11GlobalShortcuts() override;
  X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
  X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

  Status register_shortcut(const Accelerator& shortcut) override;
  Status unregister(const Accelerator& shortcut) override;
  Status unregister_all() override;
  bool is_registered(const Accelerator& shortcut) const override;  // any thread
  void set_handler(Handler handler) override;

  struct Impl;

 private:
  explicit X11GlobalShortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::platform::x11
