/*
 * Declares file dialogs built on GTK's chooser; the class holds no state between one request and
 * another.
 */
#pragma once
#include "platform/file_dialogs.h"

namespace kv::platform::gtk {

class GtkFileDialogs final : public FileDialogs {
 public:
  void choose_file_to_open(const OpenFileRequest& request, FileChosen done) override;
  void choose_file_to_save(const SaveFileRequest& request, FileChosen done) override;
};

}  // namespace kv::platform::gtk
