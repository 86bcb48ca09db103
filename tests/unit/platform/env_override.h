/*
 * The constructor copies the old value before changing it, and the destructor writes it back or
 * removes the variable.
 */
#pragma once
// Sets (or unsets) one environment variable for a scope.
#include <stdlib.h>

#include <optional>
#include <string>

namespace kv::platform::test {

class EnvOverride {
 public:
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~EnvOverride() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  // Not copied, so the name must outlive this object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kv::platform::test
