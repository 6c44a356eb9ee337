#pragma once
// glib::RefPtr<T>: a shared owner of one reference of a reference-counted GLib
// object. GObject types need nothing more; the non-GObject counted types we use
// have their ref/unref pair in RefTraits below.
//
//   glib::adopt(p)  takes over the reference a transfer-full call returned;
//   glib::ref(p)    (or RefPtr<T>(p)) takes a new reference of a borrowed pointer;
//   glib::sink(p)   takes over a floating reference (widgets, g_variant_new).
// Copies add a reference, moves do not; release() hands the reference back.
#include <cassert>
#include <cstddef>
#include <utility>

#include <glib-object.h>
#include <glib.h>

namespace glib {

template <typename T>
struct RefTraits {
  static T* ref(T* p) noexcept { return static_cast<T*>(g_object_ref(p)); }
  static void unref(T* p) noexcept { g_object_unref(p); }
  static T* sink(T* p) noexcept { return static_cast<T*>(g_object_ref_sink(p)); }
  static bool floating(T* p) noexcept { return g_object_is_floating(p); }
};

// NOLINTBEGIN(bugprone-macro-parentheses): function names, see ORVEL_GLIB_DELETER
#define ORVEL_GLIB_REF_TRAITS(Type, ref_fn, unref_fn)        \
  template <>                                                \
  struct RefTraits<Type> {                                   \
    static Type* ref(Type* p) noexcept { return ref_fn(p); } \
    static void unref(Type* p) noexcept { unref_fn(p); }     \
    static bool floating(Type*) noexcept { return false; }   \
  };
// NOLINTEND(bugprone-macro-parentheses)

ORVEL_GLIB_REF_TRAITS(GBytes, g_bytes_ref, g_bytes_unref)
ORVEL_GLIB_REF_TRAITS(GHashTable, g_hash_table_ref, g_hash_table_unref)
ORVEL_GLIB_REF_TRAITS(GMainContext, g_main_context_ref, g_main_context_unref)
ORVEL_GLIB_REF_TRAITS(GMainLoop, g_main_loop_ref, g_main_loop_unref)
ORVEL_GLIB_REF_TRAITS(GSource, g_source_ref, g_source_unref)
ORVEL_GLIB_REF_TRAITS(GUri, g_uri_ref, g_uri_unref)
ORVEL_GLIB_REF_TRAITS(GPtrArray, g_ptr_array_ref, g_ptr_array_unref)
#undef ORVEL_GLIB_REF_TRAITS

template <>
struct RefTraits<GVariant> {
  static GVariant* ref(GVariant* p) noexcept { return g_variant_ref(p); }
  static void unref(GVariant* p) noexcept { g_variant_unref(p); }
  static GVariant* sink(GVariant* p) noexcept { return g_variant_ref_sink(p); }
  static bool floating(GVariant* p) noexcept { return g_variant_is_floating(p); }
};

template <typename T>
class RefPtr {
 public:
  using element_type = T;

  constexpr RefPtr() noexcept = default;
  constexpr RefPtr(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor): like std pointers
  // Borrowed pointer: this owner takes a reference of its own.
  explicit RefPtr(T* p) noexcept : p_(p ? RefTraits<T>::ref(p) : nullptr) {}
  RefPtr(const RefPtr& other) noexcept : RefPtr(other.p_) {}
  RefPtr(RefPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~RefPtr() { reset(); }

  RefPtr& operator=(const RefPtr& other) noexcept {
    RefPtr copy(other);
    swap(copy);
    return *this;
  }
  RefPtr& operator=(RefPtr&& other) noexcept {
    RefPtr moved(std::move(other));
    swap(moved);
    return *this;
  }
  RefPtr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Drops this owner's reference.
  void reset() noexcept {
    if (T* old = std::exchange(p_, nullptr)) RefTraits<T>::unref(old);
  }
  // Gives the reference to the caller (for transfer-full parameters).
  [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }
  void swap(RefPtr& other) noexcept { std::swap(p_, other.p_); }

  friend bool operator==(const RefPtr& a, const RefPtr& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const RefPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  struct AdoptTag {};
  RefPtr(T* p, AdoptTag) noexcept : p_(p) {}

  template <typename U>
  friend RefPtr<U> adopt(U* p) noexcept;
  template <typename U>
  friend RefPtr<U> sink(U* p) noexcept;

  T* p_ = nullptr;
};

// Takes over the reference of a transfer-full return. A floating object here
// would be freed under someone else's feet later: use sink() for those.
template <typename T>
[[nodiscard]] RefPtr<T> adopt(T* p) noexcept {
  assert(!p || !RefTraits<T>::floating(p));
  return RefPtr<T>(p, typename RefPtr<T>::AdoptTag{});
}

// Takes a new reference of a borrowed (transfer-none) pointer.
template <typename T>
[[nodiscard]] RefPtr<T> ref(T* p) noexcept {
  return RefPtr<T>(p);
}

// Takes over a floating reference, or a new one if the object is not floating.
template <typename T>
[[nodiscard]] RefPtr<T> sink(T* p) noexcept {
  return RefPtr<T>(p ? RefTraits<T>::sink(p) : nullptr, typename RefPtr<T>::AdoptTag{});
}

}  // namespace glib
