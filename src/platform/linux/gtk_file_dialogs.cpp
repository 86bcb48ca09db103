/*
 * Shows GTK file choosers for opening and saving, and reports the answer through a callback. Both
 * entry points build the dialog with new_chooser, add the settings their kind needs, and end in
 * answer_with_file. They return while the dialog is still open; from then on the dialog owns the
 * callback and is destroyed after its response.
 */
#include "platform/linux/gtk_file_dialogs.h"

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/gtk_dialog_response.h"

namespace kv::platform::gtk {

namespace {

// Refers to the request's title without copying it, so it serves only for the duration of the
// new_chooser call.
struct FileDialogRequestText {
  const std::string& title;
  const char* accept;
};

// GTK's patterns tell case apart: "*.[pP][nN][gG]" matches in any case.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // Only ASCII letters get a bracket pair; other bytes are copied as they are, so "mp4" becomes
    // "*.[mM][pP]4".
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) {
      pattern += c;
      continue;
    }
    // Setting bit 0x20 lowers an ASCII letter: 'P' (0x50) becomes 'p' (0x70). A letter already in
    // lower case stays unchanged.
    const char lower = static_cast<char>(c | 0x20), upper = static_cast<char>(lower - 'a' + 'A');
    pattern += {'[', lower, upper, ']'};
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileTypeFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the filter
  }
}

void answer_with_file(GtkWidget* dialog, FileChosen done) {
  on_dialog_response(dialog, [done = std::move(done)](GtkDialog* d, int response) {
    // Stays empty for any response but accept, and also when GTK has no local path for the
    // accepted choice.
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      glib::GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
      if (name) chosen = std::string(name.get());
    }
    done(std::move(chosen));
  });
  // Shown only after the handler is connected, so no response can come before someone listens.
  present_modal(dialog);
}

// A modal chooser with Cancel and the accepting button, which Return presses.
GtkWidget* new_chooser(const FileDialogRequestText& text, GtkFileChooserAction action,
                       const std::vector<FileTypeFilter>& filters) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(text.title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  text.accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  add_filters(GTK_FILE_CHOOSER(dialog), filters);
  return dialog;
}

}  // namespace

void GtkFileDialogs::choose_file_to_open(const OpenFileRequest& request, FileChosen done) {
  GtkWidget* dialog = new_chooser({request.title, "_Open"}, GTK_FILE_CHOOSER_ACTION_OPEN, request.filters);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  answer_with_file(dialog, std::move(done));
}

void GtkFileDialogs::choose_file_to_save(const SaveFileRequest& request, FileChosen done) {
  GtkWidget* dialog = new_chooser({request.title, "_Save"}, GTK_FILE_CHOOSER_ACTION_SAVE, request.filters);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK itself asks before it accepts the name of an existing file, so the callback does not hear
  // of that question.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  // A folder that does not exist yet leaves the dialog at its own default place.
  if (!request.folder.empty()) gtk_file_chooser_set_current_folder(chooser, request.folder.c_str());
  // This only fills in the name field; the file need not exist.
  gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
  answer_with_file(dialog, std::move(done));
}

}  // namespace kv::platform::gtk
