#pragma once
// Modal message boxes with no parent window and one "OK" button. The GTK
// implementation is platform/linux/gtk_message_dialogs.h; tests use fakes.
#include <functional>
#include <string>

namespace kv::platform {

class MessageDialogs {
 public:
  virtual ~MessageDialogs() = default;
  // Main thread only: shows the box and returns at once; `dismissed`, when
  // given, runs on the main thread once the user has closed it.
  virtual void show_message(const std::string& title, const std::string& text,
                            std::function<void()> dismissed = {}) = 0;
};

}  // namespace kv::platform
