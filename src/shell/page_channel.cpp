/*
 * Builds script text by splicing JSON literals into fixed JavaScript, so quotes or line ends in a
 * label, event name or payload stay inside their literal.
 */
#include "shell/page_channel.h"

namespace kv::shell {

std::string script_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string event_dispatch_script(std::string_view event, const nlohmann::json& payload) {
  // The guard makes the script do nothing in a page where window.__kvIpc is not set.
  return "window.__kvIpc && window.__kvIpc.dispatch(" + script_json(std::string(event)) + ", " + script_json(payload) +
         ");";
}

std::string window_label_script(std::string_view label) {
  return "Object.defineProperty(window, '__KV_WINDOW_LABEL__', {value: " + script_json(std::string(label)) +
         ", writable: false, configurable: false});";
}

}  // namespace kv::shell
