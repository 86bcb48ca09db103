/*
 * Lets std::unique_ptr give back C library handles through stateless deleters, so ownership moves
 * with the pointer and an early return still releases it. Building one from a raw pointer takes
 * over the caller's reference and adds none.
 */
#pragma once
// Owning pointers for GLib, GObject and cairo handles.
#include <cairo.h>
#include <glib-object.h>

#include <memory>

namespace kv::shell::gtk {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a reference of its own on a borrowed object.
template <typename T>
GObjectPtr<T> adopt_ref(T* borrowed) {
  // The lender's own reference stays its to release; null gives an empty pointer.
  return GObjectPtr<T>(borrowed ? static_cast<T*>(g_object_ref(borrowed)) : nullptr);
}

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GBytesUnref {
  void operator()(GBytes* b) const {
    if (b) g_bytes_unref(b);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct CairoRegionDestroy {
  void operator()(cairo_region_t* r) const {
    if (r) cairo_region_destroy(r);
  }
};
using CairoRegionPtr = std::unique_ptr<cairo_region_t, CairoRegionDestroy>;

}  // namespace kv::shell::gtk
