#pragma once
// A scratch folder removed afterwards, and the settings record printed as its file.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "state/settings.h"
#include "state/settings_paths.h"
#include "support/fake_environment.h"

namespace kv::state {
// Failures show the record as its file text.
inline void PrintTo(const Settings& s, std::ostream* os) {
  *os << settings_to_file_text(s);
}
}  // namespace kv::state

namespace kv::state::test {

using kv::test::FakeEnvironment;

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-settings-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace kv::state::test
