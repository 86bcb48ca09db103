#pragma once
// The system's folder picker. The GTK implementation is
// platform/linux/gtk_folder_picker.h; tests use fakes.
#include <optional>
#include <string>

namespace kv::platform {

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Main thread only: a modal picker with no parent window, starting in
  // `start` (the picker's own default place when empty). The chosen folder's
  // path as the file system spells it (not necessarily UTF-8), or nothing when
  // the user cancelled.
  virtual std::optional<std::string> pick_folder(const std::string& title, const std::string& start) = 0;
};

}  // namespace kv::platform
