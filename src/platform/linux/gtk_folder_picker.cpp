#include "platform/linux/gtk_folder_picker.h"

#include <gtk/gtk.h>

#include <utility>

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/gtk_dialog_response.h"

namespace kv::platform::gtk {

using glib::GCharPtr;

void GtkFolderPicker::pick_folder(const std::string& title, const std::string& start, Chosen chosen) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  // A folder that does not exist yet leaves the picker at its own default place.
  if (!start.empty()) gtk_file_chooser_set_current_folder(chooser, start.c_str());

  // Answered from the response, in the main loop: no nested loop runs while
  // the user looks, so whatever opened the picker has long returned.
  on_dialog_response(dialog, [chosen = std::move(chosen)](GtkDialog* d, int response) {
    std::optional<std::string> folder;
    if (response == GTK_RESPONSE_ACCEPT) {
      GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
      if (path) folder = std::string(path.get());
    }
    if (chosen) chosen(std::move(folder));
  });
  present_modal(dialog);
}

}  // namespace kv::platform::gtk
