#pragma once
// C++ callables handed to GLib: main-loop sources and signal handlers that own
// what they capture and free it with the source or the connection (GLib calls
// the destroy notifier), so no caller boxes a closure by hand.
//
// GLib is C: a C++ exception must never unwind through it. Everything here
// that GLib calls back into stops a throw at that boundary and reports it.
#include <gio/gio.h>
#include <glib-object.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/linux/gobject_ptr.h"

namespace kv::glib {

// What a callback threw, on the program's error output after `what`; called
// from a catch.
inline void report_callback_failure(const char* what = "callback failed") noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: an unknown exception\n", what);
  }
}

// Runs `fn` for a caller that GLib called; what it throws is reported, and
// `fallback` given in its place.
template <typename F>
void firewall(F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (...) {
    report_callback_failure();
  }
}

template <typename R, typename F>
R firewall(F&& fn, R fallback) noexcept {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    report_callback_failure();
  }
  return fallback;
}

namespace detail {

template <typename R, typename F>
R guarded_call(F&& fn) noexcept {
  if constexpr (std::is_void_v<R>)
    firewall(std::forward<F>(fn));
  else
    return firewall(std::forward<F>(fn), R{});
}

template <typename Fn>
void delete_boxed(gpointer p) {
  delete static_cast<Fn*>(p);
}

template <typename Fn>
gboolean run_once(gpointer p) {
  firewall(*static_cast<Fn*>(p));
  return G_SOURCE_REMOVE;
}

template <typename Signature>
struct SignalThunk;

template <typename R, typename... Args>
struct SignalThunk<R(Args...)> {
  template <typename Fn>
  static R call(Args... args, gpointer p) {
    return guarded_call<R>([&]() -> R { return (*static_cast<Fn*>(p))(args...); });
  }
};

template <auto Function>
struct Guarded;

template <typename R, typename... Args, R (*Function)(Args...)>
struct Guarded<Function> {
  static R call(Args... args) {
    return guarded_call<R>([&]() -> R { return Function(args...); });
  }
};

}  // namespace detail

// `Function`, for GLib to call: a throw from it is reported and stops there,
// and a result, if it has one, is then its type's zero (for a signal, "not
// handled").
template <auto Function>
inline constexpr auto guarded = &detail::Guarded<Function>::call;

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

// Runs `fn` once from the main loop after about `seconds`, woken together
// with the program's other timers of whole seconds.
template <typename F>
guint timeout_seconds_once(guint seconds, F&& fn) {
  using Fn = std::decay_t<F>;
  return g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, seconds, &detail::run_once<Fn>, new Fn(std::forward<F>(fn)),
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

// Connects the plain function `Function` with `data`, which the caller owns
// (and can disconnect by, as with g_signal_handlers_disconnect_by_data).
template <auto Function>
gulong connect_function(gpointer instance, const char* signal, gpointer data, GConnectFlags flags = GConnectFlags(0)) {
  return g_signal_connect_data(instance, signal, G_CALLBACK(guarded<Function>), data, nullptr, flags);
}

// The callback and its data for a one-shot asynchronous GIO call: `fn` gets
// the source object and the result, and is freed after it ran.
template <typename F>
std::pair<GAsyncReadyCallback, gpointer> async_once(F&& fn) {
  using Fn = std::decay_t<F>;
  GAsyncReadyCallback callback = +[](GObject* source, GAsyncResult* result, gpointer p) {
    std::unique_ptr<Fn> owned(static_cast<Fn*>(p));
    firewall([&] { (*owned)(source, result); });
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
  // A reference of its own while the object lives, otherwise null.
  GObjectPtr<GObject> get() { return GObjectPtr<GObject>(static_cast<GObject*>(g_weak_ref_get(&ref_))); }

 private:
  GWeakRef ref_;
};

}  // namespace kv::glib
