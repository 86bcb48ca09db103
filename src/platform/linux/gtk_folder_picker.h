/*
 * Declares a folder picker built on GTK's chooser, with no state of its own.
 */
#pragma once
#include "platform/folder_picker.h"

namespace kv::platform::gtk {

class GtkFolderPicker final : public FolderPicker {
 public:
  void pick_folder(const std::string& title, const std::string& start, Chosen chosen) override;
};

}  // namespace kv::platform::gtk
