#pragma once
// glib::UniquePtr<T>: std::unique_ptr whose deleter comes from one table, so a
// type is freed the same way everywhere. A type missing from the table does not
// compile. glib::out(owner) fills an owner from a T** out-parameter (GError**
// above all); the owner is set when the call's full expression ends. Not for
// variadic calls (g_object_get, g_variant_get): they would receive the helper
// object instead of a T**, so those take a raw pointer that is owned afterwards.
#include <memory>

#include <gio/gio.h>
#include <glib.h>

namespace glib {

template <typename T>
struct Deleter;  // no generic fallback: every owned type is listed below

// Function names, which parentheses would keep from expanding as the macros GLib makes of some.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ORVEL_GLIB_DELETER(Type, free_fn)                   \
  template <>                                               \
  struct Deleter<Type> {                                    \
    void operator()(Type* p) const noexcept { free_fn(p); } \
  };
// NOLINTEND(bugprone-macro-parentheses)

ORVEL_GLIB_DELETER(char, g_free)       // gchar* from g_strdup, g_build_filename, ...
ORVEL_GLIB_DELETER(guint8, g_free)     // byte buffers from g_malloc
ORVEL_GLIB_DELETER(char*, g_strfreev)  // NULL-terminated gchar** arrays
ORVEL_GLIB_DELETER(GError, g_error_free)
ORVEL_GLIB_DELETER(GVariant, g_variant_unref)
ORVEL_GLIB_DELETER(GVariantBuilder, g_variant_builder_unref)
ORVEL_GLIB_DELETER(GVariantIter, g_variant_iter_free)
ORVEL_GLIB_DELETER(GVariantType, g_variant_type_free)
ORVEL_GLIB_DELETER(GBytes, g_bytes_unref)
ORVEL_GLIB_DELETER(GUri, g_uri_unref)
ORVEL_GLIB_DELETER(GDBusNodeInfo, g_dbus_node_info_unref)
ORVEL_GLIB_DELETER(GHashTable, g_hash_table_unref)
ORVEL_GLIB_DELETER(GPtrArray, g_ptr_array_unref)
ORVEL_GLIB_DELETER(GList, g_list_free)    // the list cells only; elements stay
ORVEL_GLIB_DELETER(GSList, g_slist_free)  // the list cells only; elements stay
ORVEL_GLIB_DELETER(GKeyFile, g_key_file_free)
ORVEL_GLIB_DELETER(GMainLoop, g_main_loop_unref)
ORVEL_GLIB_DELETER(GMainContext, g_main_context_unref)
ORVEL_GLIB_DELETER(GSource, g_source_unref)  // drops our reference; attached sources keep running
ORVEL_GLIB_DELETER(GDateTime, g_date_time_unref)
ORVEL_GLIB_DELETER(GChecksum, g_checksum_free)
ORVEL_GLIB_DELETER(GRegex, g_regex_unref)
ORVEL_GLIB_DELETER(GMatchInfo, g_match_info_unref)
#undef ORVEL_GLIB_DELETER

template <>
struct Deleter<GString> {
  void operator()(GString* p) const noexcept { g_string_free(p, TRUE); }
};

template <typename T>
using UniquePtr = std::unique_ptr<T, Deleter<T>>;

// Wraps a pointer the caller already owns, naming the type once:
// auto uri = glib::own(g_uri_parse(...));
template <typename T>
[[nodiscard]] UniquePtr<T> own(T* p) noexcept {
  return UniquePtr<T>(p);
}

// A T** that lands in a UniquePtr<T>. Clears the owner first so a reused owner
// never carries a stale value past a call that succeeded.
template <typename T>
class OutParam {
 public:
  explicit OutParam(UniquePtr<T>& owner) noexcept : owner_(owner) { owner_.reset(); }
  ~OutParam() {
    if (raw_) owner_.reset(raw_);
  }
  OutParam(const OutParam&) = delete;
  OutParam& operator=(const OutParam&) = delete;

  operator T**() noexcept { return &raw_; }  // NOLINT(google-explicit-constructor): passed where C wants a T**

 private:
  UniquePtr<T>& owner_;
  T* raw_ = nullptr;
};

template <typename T>
[[nodiscard]] OutParam<T> out(UniquePtr<T>& owner) noexcept {
  return OutParam<T>(owner);
}

}  // namespace glib
