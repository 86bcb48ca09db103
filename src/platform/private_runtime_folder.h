#pragma once
// A folder only this user can reach, for the single-instance socket.
#include <string>
#include <string_view>

#include "core/result.h"

namespace kv::platform {

// A real folder (not a link) owned by this user with no access for others.
Status check_private_folder(const std::string& path);

// {temp_root}/korvendal-{uid}, made with mode 0700 when missing, then checked.
Result<std::string> private_temp_folder(std::string_view temp_root);

// $XDG_RUNTIME_DIR when set, else private_temp_folder("/tmp"); checked either way.
Result<std::string> private_runtime_folder();

// The socket file named by config::single_instance_socket_path(identifier)
// ("dev_korvendal_capture_si.sock"), placed in private_runtime_folder()
// rather than in /tmp itself, where other users could take the name first.
Result<std::string> single_instance_socket_location(std::string_view identifier);

}  // namespace kv::platform
