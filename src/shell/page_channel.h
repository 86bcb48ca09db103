#pragma once
// The native half of the page API's conventions: the scripts the shell
// evaluates in a page and the names it reserves.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kv::shell {

// Raised in a window when its close is requested; the page may cancel it.
inline constexpr std::string_view kCloseRequestedEvent = "shell://close-requested";

// JSON text that is safe to splice into a script: ASCII only, invalid UTF-8 replaced.
std::string script_json(const nlohmann::json& value);

// The call that hands one event to the page's listeners.
std::string event_dispatch_script(std::string_view event, const nlohmann::json& payload);

// The start script that tells the page API which window it lives in.
std::string window_label_script(std::string_view label);

}  // namespace kv::shell
