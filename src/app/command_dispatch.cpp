/*
 * Routes a page's call to its command body and reads the arguments that body asks for. The
 * dispatcher finds the name in the table, checks the calling window's page, then moves the
 * invocation and reply into one CommandCall that runs at once or inside a task. Argument getters
 * all go through json_arg, which reads a body parsed on first use, so a command that takes no JSON
 * never pays for parsing.
 */
#include "app/command_dispatch.h"

#include "app/windows.h"
#include "capture/capture_state.h"
#include "editor/editor_windows.h"
#include "updates/update_window.h"

namespace kv::app {

std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + v.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

std::string arg_failure(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace

std::string CommandCall::invalid_type(std::string_view key, const nlohmann::json& found,
                                      std::string_view expected) const {
  return arg_failure(key, name(),
                     "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected));
}

std::string CommandCall::invalid_arg(std::string_view key, std::string_view reason) const {
  return arg_failure(key, name(), reason);
}

const Result<nlohmann::json>& CommandCall::args() const {
  // A failed parse is kept as well, so each later getter reports the same error without reading
  // the body again. The returned reference points into this call and lives no longer than it.
  if (!parsed_args_) parsed_args_ = invocation.parse_json_args();
  return *parsed_args_;
}

Result<nlohmann::json> CommandCall::json_arg(std::string_view key) const {
  const auto& parsed = args();
  if (!parsed) return fail(arg_failure(key, name(), parsed.error()));
  const auto& a = *parsed;
  // A body that is valid JSON but not an object, such as [1], ends in the missing-key failure
  // below. A key holding null counts as present and is returned.
  if (a.is_object()) {
    auto it = a.find(key);
    if (it != a.end()) return *it;
  }
  return fail(arg_failure(key, name(), "command " + name() + " missing required key " + std::string(key)));
}

Result<std::string> CommandCall::text_arg(std::string_view key) const {
  auto v = json_arg(key);
  if (!v) return fail(v.error());
  if (!v->is_string()) return fail(invalid_type(key, *v, "a string"));
  return v->get<std::string>();
}

// 4294967295 passes, 4294967296 and -1 fail as invalid values, and 1.0 fails as an invalid type
// because it parses as floating point.
Result<std::uint32_t> CommandCall::u32_arg(std::string_view key) const {
  auto v = json_arg(key);
  if (!v) return fail(v.error());
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xffffffffu) return v->get<std::uint32_t>();
  // The JSON parser stores -0 as a signed integer, so the unsigned test above misses it.
  if (v->is_number_integer() && v->get<std::int64_t>() == 0) return 0u;  // written -0
  if (v->is_number_integer())                                            // negative, or beyond 32 bits
    return fail(arg_failure(key, name(), "invalid value: integer `" + v->dump() + "`, expected u32"));
  return fail(invalid_type(key, *v, "u32"));
}

Result<double> CommandCall::f64_arg(std::string_view key) const {
  auto v = json_arg(key);
  if (!v) return fail(v.error());
  // Integers are numbers too: a written 3 is returned as 3.0.
  if (!v->is_number()) return fail(invalid_type(key, *v, "f64"));
  return v->get<double>();
}

Pages page_of_window(std::string_view label) {
  if (label == kSettingsLabel) return kSettingsPage;
  if (label == updates::kUpdateWindowLabel) return kUpdatePage;
  if (label.starts_with(editor::kEditorPrefix)) return kEditorPage;
  if (label.starts_with(capture::kOverlayPrefix)) return kOverlayPage;
  // Zero shares no bit with any mask, so such a window cannot reach even a kAnyPage command.
  return 0;
}

bool dispatch_command(shell::App& app, shell::Invocation& invocation, shell::Responder& reply,
                      std::span<const CommandSpec> table) {
  const std::string_view name = invocation.command;
  const CommandSpec* spec = nullptr;
  for (const auto& s : table)
    if (s.name == name) {  // exact bytes: no trimming, no case folding
      spec = &s;
      break;
    }
  // This must stay ahead of the moves below, since a false return promises an untouched call. For
  // example, cancel_capture (mask 2) called from the settings page (1) gives 2 & 1 = 0.
  if (!spec || !(spec->pages & page_of_window(invocation.window_label))) return false;

  CommandCall call;
  call.app = &app;
  // From here `name` views a moved-from string, so later code uses spec->name.
  call.invocation = std::move(invocation);
  call.reply = std::move(reply);
  if (spec->runs == Runs::Sync) {
    spec->body(call);
    return true;
  }
  // The whole call moves into the task; nothing is checked before it runs.
  app.tasks().spawn([call = std::move(call), body = spec->body]() mutable { body(call); },
                    "command " + std::string(spec->name));
  return true;
}

}  // namespace kv::app
