/*
 * Declares the GTK side of the notice dialogs, which report dismissal through a callback.
 */
#pragma once
#include "platform/notice_dialogs.h"

namespace kv::platform::gtk {

class GtkNoticeDialogs final : public NoticeDialogs {
 public:
  void show_notice(const std::string& title, const std::string& text, std::function<void()> dismissed) override;
};

}  // namespace kv::platform::gtk
