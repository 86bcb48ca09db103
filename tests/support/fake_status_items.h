/*
 * Builds status items in memory and keeps both the items and the options they were built from, so
 * a test can inspect an item or call what its options hold. Building also registers the menu
 * callback with the app, and each visibility change goes into the item's own history. Items stay
 * in the map once built, so their ids remain taken.
 */
#pragma once
// A status-bar service that records the items the program asks for.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/status_item.h"

namespace kv::test {

class FakeStatusItem final : public shell::StatusItem {
 public:
  explicit FakeStatusItem(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  void set_visible(bool v) override { shown.push_back(v); }
  // False until the first set_visible; after that the latest call decides.
  bool visible() const { return !shown.empty() && shown.back(); }
  std::vector<bool> shown;  // every show (true) and hide (false), in order

 private:
  std::string id_;
};

class FakeStatusItems final : public shell::StatusItems {
 public:
  Result<std::shared_ptr<shell::StatusItem>> build(shell::App& app, shell::StatusItemOptions o) override {
    if (fail_builds) return fail("no status bar here");
    if (items.contains(o.id)) return fail("a status-bar item with id " + o.id + " already exists");
    if (o.on_menu_event) app.listen_menu_events(o.on_menu_event);
    auto item = std::make_shared<FakeStatusItem>(o.id);
    items[o.id] = item;
    // Moved last, because the lines above still read the id and the callback from it.
    options.push_back(std::move(o));
    return std::shared_ptr<shell::StatusItem>(item);
  }
  std::shared_ptr<shell::StatusItem> get(std::string_view id) override { return find(id); }
  std::shared_ptr<FakeStatusItem> find(std::string_view id) {
    auto it = items.find(std::string(id));
    return it == items.end() ? nullptr : it->second;
  }

  bool fail_builds = false;
  std::map<std::string, std::shared_ptr<FakeStatusItem>> items;
  std::vector<shell::StatusItemOptions> options;
};

}  // namespace kv::test
