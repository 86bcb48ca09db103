#pragma once
// A user environment set by the test: variables and the account's home folder.
#include <map>
#include <optional>
#include <string>

#include "platform/user_folders.h"

namespace kv::test {

class FakeEnvironment final : public platform::UserEnvironment {
 public:
  std::map<std::string, std::string> variables;
  std::optional<std::string> account;

  std::optional<std::string> variable(const char* name) const override {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> account_home() const override { return account; }
};

}  // namespace kv::test
