#pragma once
// A modal message box with no parent window and one "OK" button, answering
// through a callback when the user dismisses it. The GTK implementation is
// platform/linux/gtk_notice_dialogs.h; tests use fakes.
#include <functional>
#include <string>

namespace kv::platform {

class NoticeDialogs {
 public:
  virtual ~NoticeDialogs() = default;
  // Main thread only; returns at once, `dismissed` (when given) runs on the
  // main thread once the box is gone.
  virtual void show_notice(const std::string& title, const std::string& text, std::function<void()> dismissed) = 0;
};

}  // namespace kv::platform
