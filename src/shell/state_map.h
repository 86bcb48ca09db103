#pragma once
// Managed application state, looked up by type.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>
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
  // What the program made for itself when it was assembled, there until the
  // map goes: a missing one is a fault of the assembly, which ends the process.
  template <typename T>
  T& at() const {
    std::shared_ptr<T> value = get<T>();
    if (!value) {
      std::fprintf(stderr, "the program's state lacks %s\n", typeid(T).name());
      std::abort();
    }
    return *value;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace kv::shell
