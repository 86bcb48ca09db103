#pragma once
// Owning pointers over a C library's own release function, so each handle
// type needs no deleter of its own: OwnedPtr<XImage, XDestroyImage>.
#include <memory>

namespace kv {

// Calls `Release` on a handle that is not null; its result, if any, is dropped.
template <auto Release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* handle) const {
    if (handle) (void)Release(handle);
  }
};

template <typename T, auto Release>
using OwnedPtr = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace kv
