#pragma once
// The system's own text for an error number: "{description} (os error {code})".
#include <string>

namespace kv {

std::string os_error_text(int code);

// For the errno of the call that just failed.
std::string last_os_error_text();

}  // namespace kv
