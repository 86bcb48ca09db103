#pragma once
// Creates a folder and every missing folder above it (mode 0777 before the umask).
// A folder that already exists is success; anything else standing in the way is
// reported with the system's text for what it is (a file: "Not a directory", a
// link loop, a link to nothing). A path with a NUL is refused before any folder
// is made.
#include <string>

#include "core/result.h"

namespace kv::output {

kv::Status create_folders(const std::string& path);

}  // namespace kv::output
