#pragma once
// Modal message boxes with no parent window, one "OK" button.
#include <string>

namespace kv::platform {

class MessageDialogs {
 public:
  virtual ~MessageDialogs() = default;
  // Main thread only; returns when the user dismisses the box.
  virtual void show_message(const std::string& title, const std::string& text) = 0;
};

}  // namespace kv::platform
