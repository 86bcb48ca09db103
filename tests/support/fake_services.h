/*
 * Two in-memory services, for global shortcuts and for the login item, that hold a current state
 * beside a log. Requests that register, remove, change or query are logged before they can fail,
 * so refused ones show up too. is_registered and set_handler leave no log entry.
 */
#pragma once
// Platform services that record what the program asks of them.
#include <set>
#include <string>
#include <vector>

#include "platform/global_shortcuts.h"
#include "platform/login_item.h"

namespace kv::test {

class FakeShortcuts final : public platform::GlobalShortcuts {
 public:
  Status register_shortcut(const platform::Accelerator& a) override {
    log.push_back("register " + platform::to_text(a));
    // The test fills `taken`, and no method here changes it. Registering a free shortcut twice
    // succeeds, since the set ignores the duplicate.
    if (taken.contains(platform::to_text(a))) return fail("the shortcut " + platform::to_text(a) + " is already taken");
    registered.insert(platform::to_text(a));
    return {};
  }
  Status unregister(const platform::Accelerator& a) override {
    log.push_back("unregister " + platform::to_text(a));
    registered.erase(platform::to_text(a));
    return {};
  }
  Status unregister_all() override {
    log.push_back("unregister all");
    registered.clear();
    return {};
  }
  bool is_registered(const platform::Accelerator& a) const override {
    return registered.contains(platform::to_text(a));
  }
  void set_handler(Handler h) override { handler = std::move(h); }

  std::set<std::string> registered, taken;
  std::vector<std::string> log;
  Handler handler;
};

class FakeLoginItem final : public platform::LoginItem {
 public:
  Status enable() override {
    log.push_back("enable");
    // A refused change leaves `enabled` as it was, so a later query still reports the old state.
    if (fail_changes) return fail("cannot enable");
    enabled = true;
    return {};
  }
  Status disable() override {
    log.push_back("disable");
    if (fail_changes) return fail("cannot disable");
    enabled = false;
    return {};
  }
  Result<bool> is_enabled() override {
    log.push_back("query");
    if (fail_query) return fail("cannot ask");
    return enabled;
  }
  bool enabled = false, fail_query = false, fail_changes = false;
  std::vector<std::string> log;
};

}  // namespace kv::test
