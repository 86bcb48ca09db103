#pragma once
// The program's commands as pages call them: one table of names, each with
// the function that runs it on the main thread or as a task.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/app.h"

namespace kv::app {

// One page call as a command body sees it. Copies share the one reply.
struct CommandCall {
  shell::App* app = nullptr;
  shell::Invocation invocation;
  shell::Responder reply;

  const std::string& name() const { return invocation.command; }
  const std::string& window_label() const { return invocation.window_label; }

  // Required JSON arguments, with the failure texts pages see.
  Result<std::string> text_arg(std::string_view key) const;
  Result<std::uint32_t> u32_arg(std::string_view key) const;
  Result<double> f64_arg(std::string_view key) const;
  Result<nlohmann::json> json_arg(std::string_view key) const;  // present, any type

  // The failure for a value of the wrong type: "invalid args `{key}` for
  // command `{name}`: invalid type: {found}, expected {expected}".
  std::string invalid_type(std::string_view key, const nlohmann::json& found, std::string_view expected) const;
  // Any other failure of an argument: "invalid args `{key}` for command `{name}`: {reason}".
  std::string invalid_arg(std::string_view key, std::string_view reason) const;

 private:
  const Result<nlohmann::json>& args() const;  // parsed once, when first asked
  mutable std::optional<Result<nlohmann::json>> parsed_args_;
};

enum class Runs { Sync, Async };

using CommandBody = void (*)(CommandCall& call);

// The program's pages as flags, told apart by the label of the calling
// window: "settings", "overlay-…", "editor-…" and "updater".
using Pages = unsigned;
inline constexpr Pages kSettingsPage = 1, kOverlayPage = 2, kEditorPage = 4, kUpdatePage = 8,
                       kAnyPage = kSettingsPage | kOverlayPage | kEditorPage | kUpdatePage;

// The page of a window by its label; 0 for a window that holds none of them.
Pages page_of_window(std::string_view label);

struct CommandSpec {
  std::string_view name;
  Runs runs;
  CommandBody body;
  Pages pages;  // the pages it answers
};

// Every command the pages may call; adding a command is one line there.
std::span<const CommandSpec> command_table();

// Runs or starts the named command and returns true, or returns false with
// the call left untouched (the shell then refuses it as unknown) for a name
// that is not a command of the calling window's page: a page reaches only
// the commands it is built to call, so that the overlay or the settings page
// cannot, say, write an editor's image to a path of its choosing.
bool dispatch_command(shell::App& app, shell::Invocation& invocation, shell::Responder& reply,
                      std::span<const CommandSpec> table = command_table());

// How the JSON reader names a value it did not expect ("integer `3`").
std::string describe_json_value(const nlohmann::json& value);

}  // namespace kv::app
