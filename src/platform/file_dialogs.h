#pragma once
// The system's open and save dialogs. They answer through a callback once the
// user has closed them, so the caller never waits inside a nested loop. The
// GTK implementation is platform/linux/gtk_file_dialogs.h; tests use fakes.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::platform {

struct FileTypeFilter {
  std::string name;                     // "Images"
  std::vector<std::string> extensions;  // without the dot, matched in any case
};

// The chosen path as the file system spells it (not necessarily UTF-8), or
// nothing when the user cancelled.
using FileChosen = std::function<void(std::optional<std::string>)>;

struct OpenFileRequest {
  std::string title;
  std::vector<FileTypeFilter> filters;
};

struct SaveFileRequest {
  std::string title;
  std::string folder;     // the dialog's own default place when empty
  std::string file_name;  // proposed
  std::vector<FileTypeFilter> filters;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Main thread only. Shows a modal dialog with no parent window and returns
  // at once; `done` runs later on the main thread, once. A dialog that goes
  // away unanswered (the program ending) drops `done` without calling it.
  virtual void choose_file_to_open(const OpenFileRequest& request, FileChosen done) = 0;
  virtual void choose_file_to_save(const SaveFileRequest& request, FileChosen done) = 0;
};

}  // namespace kv::platform
