#pragma once
#include "platform/folder_picker.h"

namespace kv::platform::gtk {

class GtkFolderPicker final : public FolderPicker {
 public:
  std::optional<std::string> pick_folder(const std::string& title, const std::string& start) override;
};

}  // namespace kv::platform::gtk
