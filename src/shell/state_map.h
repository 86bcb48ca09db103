#pragma once
// Managed application state, looked up by type.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace kv::shell {

class StateMap {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    items_[std::type_index(typeid(T))] = std::move(value);
  }
  // Null when nothing of that type is managed.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace kv::shell
