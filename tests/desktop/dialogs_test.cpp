// The folder picker and the message box: they return while they are on the
// screen and answer from the user's response, in the main loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/gtk_folder_picker.h"
#include "platform/linux/gtk_message_dialogs.h"

namespace kv::platform::gtk {
namespace {

// The dialog titled `title`, once it is on the screen; null past the bound.
GtkDialog* dialog_titled(const std::string& title, int seconds = 20) {
  const gint64 until = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  do {
    while (gtk_events_pending()) gtk_main_iteration();
    GList* all = gtk_window_list_toplevels();
    GtkDialog* found = nullptr;
    for (GList* l = all; l; l = l->next) {
      GtkWindow* w = GTK_WINDOW(l->data);
      const char* t = gtk_window_get_title(w);
      if (GTK_IS_DIALOG(w) && t && title == t && gtk_widget_get_mapped(GTK_WIDGET(w))) found = GTK_DIALOG(w);
    }
    g_list_free(all);
    if (found) return found;
    g_usleep(10000);
  } while (g_get_monotonic_time() < until);
  return nullptr;
}

TEST(Dialogs, ReturnAtOnceAndAnswerFromTheResponse) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  struct Case {
    const char* title;
    int response;
    std::optional<std::string> expected;
  };
  glib::GCharPtr tmp(g_dir_make_tmp("kv-picker-XXXXXX", nullptr));
  ASSERT_TRUE(tmp.get());
  const Case cases[] = {
      {"Pick and cancel", GTK_RESPONSE_CANCEL, std::nullopt},
      {"Pick and accept", GTK_RESPONSE_ACCEPT, std::string(tmp.get())},
  };
  GtkFolderPicker picker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    int answers = 0;
    std::optional<std::string> got = "none yet";
    picker.pick_folder(c.title, tmp.get(), [&](std::optional<std::string> folder) {
      ++answers;
      got = std::move(folder);
    });
    EXPECT_EQ(answers, 0);  // returned with the picker still up
    GtkDialog* dialog = dialog_titled(c.title);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(answers, 0);
    gtk_dialog_response(dialog, c.response);
    while (gtk_events_pending()) gtk_main_iteration();
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(got, c.expected);
  }

  GtkMessageDialogs boxes;
  bool dismissed = false;
  boxes.show_message("A message", "Something happened.", [&] { dismissed = true; });
  EXPECT_FALSE(dismissed);
  GtkDialog* box = dialog_titled("A message");
  ASSERT_TRUE(box);
  gtk_dialog_response(box, GTK_RESPONSE_OK);
  while (gtk_events_pending()) gtk_main_iteration();
  EXPECT_TRUE(dismissed);
  EXPECT_FALSE(dialog_titled("A message", 0));  // gone with its response
  rmdir(tmp.get());
}

}  // namespace
}  // namespace kv::platform::gtk
