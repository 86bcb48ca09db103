#include "platform/linux/gtk_message_dialogs.h"

#include <utility>

#include "platform/linux/gtk_dialog_response.h"

namespace kv::platform::gtk {

void GtkMessageDialogs::show_message(const std::string& title, const std::string& text,
                                     std::function<void()> dismissed) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Closed from its response in the main loop, not from a nested one.
  on_dialog_response(dialog, [dismissed = std::move(dismissed)](GtkDialog*, int) {
    if (dismissed) dismissed();
  });
  present_modal(dialog);
}

}  // namespace kv::platform::gtk
