#pragma once
// The CLIPBOARD selection owned on an X connection and a thread of its own,
// so that no client's request ever waits on the main thread, or holds it up:
// data at hand is answered at once (in parts, INCR, when it is large), and a
// type that must be made first is made on a worker of its own while the
// other requests go on being answered. When it is destroyed while it still
// owns the selection, it asks the clipboard manager, where one runs, to keep
// the types the offer names, and waits until the manager is done (or
// `kManagerWait`). Every member may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace kv::platform::x11 {

using SelectionBytes = std::shared_ptr<const std::vector<unsigned char>>;

// What the selection holds while it is ours.
struct SelectionOffer {
  // The types offered, in the order of preference.
  std::vector<std::string> targets;
  // Bytes of some of those types, answered at once.
  std::vector<std::pair<std::string, SelectionBytes>> ready;
  // Makes the bytes of any other offered type, on a worker thread; null when
  // they cannot be made. A type asked for by several clients at once is made
  // once for all of them.
  std::function<SelectionBytes(const std::string& target)> make;
  // The types a clipboard manager is asked to keep once the program ends.
  std::vector<std::string> keep;
};

class X11SelectionOwner {
 public:
  static constexpr auto kManagerWait = std::chrono::seconds(10);

  // Opens its own connection to `display_name` (null: $DISPLAY).
  static Result<std::unique_ptr<X11SelectionOwner>> open(const char* display_name);
  ~X11SelectionOwner();
  X11SelectionOwner(const X11SelectionOwner&) = delete;
  X11SelectionOwner& operator=(const X11SelectionOwner&) = delete;

  // Takes the selection with `offer`; returns once it is ours, or has been
  // refused. The offer is let go once another client owns the selection.
  Status take(std::shared_ptr<const SelectionOffer> offer);

  struct Impl;

 private:
  explicit X11SelectionOwner(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::platform::x11
