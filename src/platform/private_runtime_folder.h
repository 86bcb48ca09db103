#pragma once
// A folder only this user can reach, for the single-instance socket.
#include <string>
#include <string_view>

#include "core/result.h"

namespace kv::platform {

// A real folder (not a link) owned by this user with no access for others.
Status check_private_folder(const std::string& path);

// `path`, made with mode 0700 when missing (with the folders on the way), then checked.
Result<std::string> make_private_folder(const std::string& path);

// {temp_root}/korvendal-{uid}, made with mode 0700 when missing, then checked.
Result<std::string> private_temp_folder(std::string_view temp_root);

// Where the private folder may be, in the order they are tried.
struct RuntimeFolderPlaces {
  std::string runtime_dir;   // $XDG_RUNTIME_DIR; empty when unset or relative
  std::string temp_root;     // "/tmp"
  std::string own_fallback;  // a folder in the user's own cache
};

// The places this process would use: from $XDG_RUNTIME_DIR, /tmp and
// {XDG cache folder}/korvendal/run.
RuntimeFolderPlaces runtime_folder_places();

// The runtime folder when it is private; else {temp_root}/korvendal-{uid}
// when that is (or can be made) private; else the fallback in the user's own
// cache, made private. A folder that others prepared (too open, a link, a
// file, someone else's) is passed over, never used.
Result<std::string> private_runtime_folder(const RuntimeFolderPlaces& places);
Result<std::string> private_runtime_folder();

// The socket file `socket_name` ("dev_korvendal_capture_si.sock"), placed in
// private_runtime_folder() rather than in /tmp itself, where other users
// could take the name first.
Result<std::string> single_instance_socket_location(std::string_view socket_name);

}  // namespace kv::platform
