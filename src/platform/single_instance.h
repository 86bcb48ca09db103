#pragma once
// The single-instance guard: the first launch keeps running and hears of every
// later launch; a later launch hands its arguments and working folder over
// and ends. The Unix-socket implementation is unix_socket_single_instance.h.
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace kv::platform {

enum class LaunchRole {
  FirstInstance,           // this process runs and listens for later launches
  AnotherInstanceRunning,  // handed over: the caller should exit with status 0
};

// Called with a later launch's arguments and working folder.
using SecondInstanceCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

class SingleInstanceGuard {
 public:
  virtual ~SingleInstanceGuard() = default;
  virtual Result<LaunchRole> acquire(const std::vector<std::string>& args, const std::string& cwd) = 0;
};

}  // namespace kv::platform
