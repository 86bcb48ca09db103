#pragma once
// The system's own text for an error number: "{description} (os error {code})".
#include <string>

#include "core/result.h"

namespace kv {

std::string os_error_text(int code);

// For the errno of the call that just failed.
std::string last_os_error_text();

inline std::unexpected<std::string> fail_os(int code) {
  return fail(os_error_text(code));
}

}  // namespace kv
