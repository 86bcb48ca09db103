#pragma once
// Owning pointers for GLib, GObject and cairo handles, for the shell and the
// platform services alike.
#include <cairo.h>
#include <glib-object.h>

#include "core/owned_ptr.h"

namespace kv::glib {

template <typename T>
using GObjectPtr = OwnedPtr<T, g_object_unref>;

// Takes a reference of its own on a borrowed object.
template <typename T>
GObjectPtr<T> adopt_ref(T* borrowed) {
  return GObjectPtr<T>(borrowed ? static_cast<T*>(g_object_ref(borrowed)) : nullptr);
}

using GCharPtr = OwnedPtr<gchar, g_free>;
using GStrvPtr = OwnedPtr<gchar*, g_strfreev>;
using GBytesPtr = OwnedPtr<GBytes, g_bytes_unref>;
using GErrorPtr = OwnedPtr<GError, g_error_free>;
using GSListPtr = OwnedPtr<GSList, g_slist_free>;  // the list only, not what it holds
using CairoPtr = OwnedPtr<cairo_t, cairo_destroy>;
using CairoSurfacePtr = OwnedPtr<cairo_surface_t, cairo_surface_destroy>;
using CairoRegionPtr = OwnedPtr<cairo_region_t, cairo_region_destroy>;

}  // namespace kv::glib
