#include "platform/linux/gtk_message_dialogs.h"

#include <gtk/gtk.h>

#include <utility>

namespace kv::platform::gtk {

void GtkMessageDialogs::show_message(const std::string& title, const std::string& text,
                                     std::function<void()> dismissed) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Closed from its response in the main loop, not from a nested one.
  using Dismissed = std::function<void()>;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer p) {
        Dismissed then = std::exchange(*static_cast<Dismissed*>(p), nullptr);
        gtk_widget_destroy(GTK_WIDGET(d));
        if (then) then();
      }),
      new Dismissed(std::move(dismissed)), [](gpointer p, GClosure*) { delete static_cast<Dismissed*>(p); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace kv::platform::gtk
