/*
 * Specializes glib::Deleter for WebKit feature lists, user scripts, Soup message headers, and
 * cairo surfaces and contexts, so that glib::UniquePtr releases each one through its own library's
 * unref or destroy call.
 */
#pragma once
// Owners for the toolkit's own C types, next to the GLib ones of src/glib.
#include <cairo.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "glib/ref_ptr.hpp"
#include "glib/unique_ptr.hpp"

namespace glib {

template <>
struct Deleter<WebKitFeatureList> {
  void operator()(WebKitFeatureList* p) const noexcept { webkit_feature_list_unref(p); }
};
template <>
struct Deleter<WebKitUserScript> {
  void operator()(WebKitUserScript* p) const noexcept { webkit_user_script_unref(p); }
};
template <>
struct Deleter<SoupMessageHeaders> {
  void operator()(SoupMessageHeaders* p) const noexcept { soup_message_headers_unref(p); }
};
// cairo_surface_destroy drops one reference, so a surface that a cairo_t still draws on stays
// alive until that context is destroyed too.
template <>
struct Deleter<cairo_surface_t> {
  void operator()(cairo_surface_t* p) const noexcept { cairo_surface_destroy(p); }
};
template <>
struct Deleter<cairo_t> {
  void operator()(cairo_t* p) const noexcept { cairo_destroy(p); }
};

}  // namespace glib
