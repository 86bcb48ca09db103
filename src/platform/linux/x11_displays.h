#pragma once
// The active monitors as XRandR reports them on GDK's X display; the whole
// screen as one monitor when RandR reports none. A monitor's identifier is its
// name's atom: the server keeps an atom for as long as it runs and RandR keeps
// monitor names unique, so the number stays the same while the monitor stays
// connected (and again when it comes back under the same name), also for
// monitors defined with `xrandr --setmonitor` that have no output. The whole
// screen has the identifier 0, which no atom takes.
// Needs GTK initialised on an X11 display; main thread only.
#include <memory>

#include "platform/displays.h"

namespace kv::platform::x11 {

class X11Displays final : public Displays {
 public:
  static Result<std::unique_ptr<X11Displays>> create();

  // Sizes in points are pixels divided by GDK's window scale.
  Result<std::vector<DisplayInfo>> list_displays() override;

 private:
  explicit X11Displays(bool has_monitors) : has_monitors_(has_monitors) {}
  bool has_monitors_;  // the server speaks RandR 1.5 or later
};

}  // namespace kv::platform::x11
