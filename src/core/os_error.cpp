#include "core/os_error.h"

#include <cerrno>
#include <cstring>

namespace kv {

std::string os_error_text(int code) {
  char buffer[256];
  const char* text = strerror_r(code, buffer, sizeof buffer);  // GNU form: may not use the buffer
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() {
  return os_error_text(errno);
}

}  // namespace kv
