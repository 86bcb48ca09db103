/*
 * Shows a text in a modal GTK information dialog and reports its dismissal through a callback.
 */
#pragma once
#include "platform/message_dialogs.h"

namespace kv::platform::gtk {

class GtkMessageDialogs final : public MessageDialogs {
 public:
  void show_message(const std::string& title, const std::string& text, std::function<void()> dismissed) override;
};

}  // namespace kv::platform::gtk
