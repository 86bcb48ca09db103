#include "platform/linux/gtk_folder_picker.h"

#include <gtk/gtk.h>

#include "core/owned_ptr.h"

namespace kv::platform::gtk {

std::optional<std::string> GtkFolderPicker::pick_folder(const std::string& title, const std::string& start) {
  OwnedPtr<GtkWidget, gtk_widget_destroy> dialog(
      gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_window_set_modal(GTK_WINDOW(dialog.get()), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog.get()), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog.get()), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  // A folder that does not exist yet leaves the picker at its own default place.
  if (!start.empty()) gtk_file_chooser_set_current_folder(chooser, start.c_str());

  if (gtk_dialog_run(GTK_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) return std::nullopt;
  OwnedPtr<gchar, g_free> chosen(gtk_file_chooser_get_filename(chooser));
  if (!chosen) return std::nullopt;
  return std::string(chosen.get());
}

}  // namespace kv::platform::gtk
