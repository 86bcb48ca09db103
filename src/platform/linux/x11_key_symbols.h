#pragma once
// The X keysym of each accelerator key (without Xlib in the header).
#include "platform/accelerator.h"

namespace kv::platform::x11 {

unsigned long key_symbol(Key key);

}  // namespace kv::platform::x11
