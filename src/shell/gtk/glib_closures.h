#pragma once
// C++ callables handed to GLib: main-loop sources and signal handlers that own
// what they capture and free it with the source or the connection (GLib calls
// the destroy notifier), so no caller boxes a closure by hand.
#include <glib-object.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace kv::shell::gtk {

namespace detail {

template <typename Fn>
void delete_boxed(gpointer p) {
  delete static_cast<Fn*>(p);
}

template <typename Fn>
gboolean run_once(gpointer p) {
  (*static_cast<Fn*>(p))();
  return G_SOURCE_REMOVE;
}

template <typename Signature>
struct SignalThunk;

template <typename R, typename... Args>
struct SignalThunk<R(Args...)> {
  template <typename Fn>
  static R call(Args... args, gpointer p) {
    return (*static_cast<Fn*>(p))(args...);
  }
};

}  // namespace detail

// Runs `fn` once from the main loop when it is next idle at `priority`.
template <typename F>
guint idle_once(F&& fn, int priority = G_PRIORITY_DEFAULT) {
  using Fn = std::decay_t<F>;
  return g_idle_add_full(priority, &detail::run_once<Fn>, new Fn(std::forward<F>(fn)), &detail::delete_boxed<Fn>);
}

// Runs `fn` on the main loop's thread: at once when called there, otherwise
// queued as for idle_once.
template <typename F>
void invoke_once(F&& fn) {
  using Fn = std::decay_t<F>;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &detail::run_once<Fn>, new Fn(std::forward<F>(fn)),
                             &detail::delete_boxed<Fn>);
}

// Runs `fn` once from the main loop after `ms` milliseconds.
template <typename F>
guint timeout_once(guint ms, F&& fn) {
  using Fn = std::decay_t<F>;
  return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &detail::run_once<Fn>, new Fn(std::forward<F>(fn)),
                            &detail::delete_boxed<Fn>);
}

// Connects `fn` to `signal` of `instance`; `Signature` is the handler's without
// the trailing user-data pointer. `fn` lives as long as the connection.
template <typename Signature, typename F>
gulong connect_signal(gpointer instance, const char* signal, F&& fn, GConnectFlags flags = GConnectFlags(0)) {
  using Fn = std::decay_t<F>;
  return g_signal_connect_data(
      instance, signal, G_CALLBACK(&detail::SignalThunk<Signature>::template call<Fn>), new Fn(std::forward<F>(fn)),
      +[](gpointer p, GClosure*) { delete static_cast<Fn*>(p); }, flags);
}

template <typename Signature, typename F>
gulong connect_signal_after(gpointer instance, const char* signal, F&& fn) {
  return connect_signal<Signature>(instance, signal, std::forward<F>(fn), G_CONNECT_AFTER);
}

// The callback and its data for a one-shot asynchronous GIO call: `fn` gets
// the source object and the result, and is freed after it ran.
template <typename F>
std::pair<GAsyncReadyCallback, gpointer> async_once(F&& fn) {
  using Fn = std::decay_t<F>;
  GAsyncReadyCallback callback = +[](GObject* source, GAsyncResult* result, gpointer p) {
    std::unique_ptr<Fn> owned(static_cast<Fn*>(p));
    (*owned)(source, result);
  };
  return {callback, new Fn(std::forward<F>(fn))};
}

// A weak reference to a GObject that may go before the holder does.
class WeakObject {
 public:
  explicit WeakObject(gpointer object) { g_weak_ref_init(&ref_, object); }
  ~WeakObject() { g_weak_ref_clear(&ref_); }
  WeakObject(const WeakObject&) = delete;
  WeakObject& operator=(const WeakObject&) = delete;
  // A strong reference (to unref) while the object lives, otherwise null.
  gpointer get() { return g_weak_ref_get(&ref_); }

 private:
  GWeakRef ref_;
};

}  // namespace kv::shell::gtk
