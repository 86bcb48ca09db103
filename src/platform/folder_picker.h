#pragma once
// The system's folder picker. The GTK implementation is
// platform/linux/gtk_folder_picker.h; tests use fakes.
#include <functional>
#include <optional>
#include <string>

namespace kv::platform {

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  using Chosen = std::function<void(std::optional<std::string>)>;
  // Main thread only: shows a modal picker with no parent window, starting in
  // `start` (the picker's own default place when empty), and returns at once.
  // `chosen` hears on the main thread, once the user has answered, the chosen
  // folder's path as the file system spells it (not necessarily UTF-8), or
  // nothing when the user cancelled.
  virtual void pick_folder(const std::string& title, const std::string& start, Chosen chosen) = 0;
};

}  // namespace kv::platform
