#include "platform/linux/gtk_folder_picker.h"

#include <gtk/gtk.h>

#include <utility>

#include "core/owned_ptr.h"

namespace kv::platform::gtk {

using GCharPtr = OwnedPtr<gchar, g_free>;

void GtkFolderPicker::pick_folder(const std::string& title, const std::string& start, Chosen chosen) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  // A folder that does not exist yet leaves the picker at its own default place.
  if (!start.empty()) gtk_file_chooser_set_current_folder(chooser, start.c_str());

  // Answered from the response, in the main loop: no nested loop runs while
  // the user looks, so whatever opened the picker has long returned.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
        Chosen answer = std::exchange(*static_cast<Chosen*>(p), nullptr);
        std::optional<std::string> folder;
        if (response == GTK_RESPONSE_ACCEPT) {
          GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
          if (path) folder = std::string(path.get());
        }
        gtk_widget_destroy(GTK_WIDGET(d));
        if (answer) answer(std::move(folder));
      }),
      new Chosen(std::move(chosen)), [](gpointer p, GClosure*) { delete static_cast<Chosen*>(p); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace kv::platform::gtk
