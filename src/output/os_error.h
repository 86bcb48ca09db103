#pragma once
// File-system and process failures reach the user as the system's own text:
// "{description} (os error {code})", with no prefix.
#include <string>

#include "core/result.h"

namespace kv::output {

std::string os_error_text(int code);

inline std::unexpected<std::string> fail_os(int code) { return kv::fail(os_error_text(code)); }

}  // namespace kv::output
