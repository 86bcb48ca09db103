#pragma once
// Hands a dialog's "response" to a C++ callback, once, and destroys the
// dialog after it. The callback lives with the dialog: a dialog destroyed
// without a response (the program ending) frees it uncalled.
#include <gtk/gtk.h>

#include <functional>
#include <utility>

namespace kv::platform::gtk {

using DialogAnswer = std::function<void(GtkDialog*, int response)>;

inline void on_dialog_response(GtkWidget* dialog, DialogAnswer answer) {
  auto* box = new DialogAnswer(std::move(answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto& fn = *static_cast<DialogAnswer*>(data);
        // Once: the dialog goes now, and the handler with it.
        DialogAnswer taken = std::exchange(fn, nullptr);
        if (taken) taken(d, response);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      box, +[](gpointer data, GClosure*) { delete static_cast<DialogAnswer*>(data); }, GConnectFlags(0));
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
