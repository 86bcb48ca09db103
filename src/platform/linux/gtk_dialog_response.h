#pragma once
// Hands a dialog's "response" to a C++ callback, once, and destroys the
// dialog after it. The callback lives with the dialog: a dialog destroyed
// without a response (the program ending) frees it uncalled.
#include <gtk/gtk.h>

#include <functional>
#include <utility>

#include "platform/linux/glib_closures.h"

namespace kv::platform::gtk {

using DialogAnswer = std::function<void(GtkDialog*, int response)>;

inline void on_dialog_response(GtkWidget* dialog, DialogAnswer answer) {
  auto respond = [answer = std::move(answer)](GtkDialog* d, int response) mutable {
    // Once: the dialog goes now, and the handler with it, even when the answer fails.
    DialogAnswer taken = std::exchange(answer, nullptr);
    if (taken) glib::firewall([&] { taken(d, response); });
    gtk_widget_destroy(GTK_WIDGET(d));
  };
  glib::connect_signal<void(GtkDialog*, int)>(dialog, "response", std::move(respond));
}

// Modal, above the other windows, centred, with no parent.
inline void present_modal(GtkWidget* dialog) {
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace kv::platform::gtk
