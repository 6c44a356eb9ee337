#pragma once
// C callbacks that own their C++ state. The state lives on the heap inside the
// closure and is destroyed by GLib when the handler is disconnected, the object
// finalised, the source removed or the async call completed, so call sites need
// neither `new` nor a matching free function.
//
//   gulong id = glib::connect(view, "load-changed",
//                             [this](WebKitWebView*, WebKitLoadEvent e) { ... });
//   glib::idle_add([] { ... });                      // once, default main context
//   auto cb = glib::async([](GObject* src, GAsyncResult* res) { ... });
//   webkit_web_view_get_snapshot(view, ..., nullptr, cb.function, cb.data);
#include <memory>
#include <type_traits>
#include <utility>

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

namespace glib {
namespace detail {

template <typename Fn, typename Signature = decltype(&Fn::operator())>
struct SignalTrampoline;

// The handler sees the signal's arguments; the trailing user-data pointer is ours.
template <typename Fn, typename C, typename R, typename... Args>
struct SignalTrampoline<Fn, R (C::*)(Args...) const> {
  static R call(Args... args, gpointer data) { return (*static_cast<Fn*>(data))(args...); }
};
template <typename Fn, typename C, typename R, typename... Args>
struct SignalTrampoline<Fn, R (C::*)(Args...)> {
  static R call(Args... args, gpointer data) { return (*static_cast<Fn*>(data))(args...); }
};

template <typename Fn>
void destroy(gpointer data) noexcept {
  delete static_cast<Fn*>(data);
}

template <typename Fn>
gboolean run_once(gpointer data) {
  (*static_cast<Fn*>(data))();
  return G_SOURCE_REMOVE;
}

template <typename Fn>
GCallback as_callback(Fn* fn) noexcept {
  // GCallback is the catch-all function type GLib casts back per signal.
  return reinterpret_cast<GCallback>(fn);
}

}  // namespace detail

// Connects a lambda to a signal. Its parameters are the signal's, starting
// with the instance, without the user-data pointer.
template <typename Fn>
gulong connect(gpointer instance, const char* signal, Fn fn, GConnectFlags flags = GConnectFlags(0)) {
  using State = std::decay_t<Fn>;
  auto state = std::make_unique<State>(std::move(fn));
  return g_signal_connect_data(
      instance, signal, detail::as_callback(&detail::SignalTrampoline<State>::call), state.release(),
      [](gpointer data, GClosure*) { detail::destroy<State>(data); }, flags);
}

// Runs fn once on the default main context's next idle turn. Safe from any thread.
template <typename Fn>
guint idle_add(Fn fn, int priority = G_PRIORITY_DEFAULT) {
  using State = std::decay_t<Fn>;
  auto state = std::make_unique<State>(std::move(fn));
  return g_idle_add_full(priority, &detail::run_once<State>, state.release(), &detail::destroy<State>);
}

// A GAsyncReadyCallback with its state. GIO calls every ready callback exactly
// once, so the state is freed right after that call.
struct AsyncCallback {
  GAsyncReadyCallback function;
  gpointer data;
};

template <typename Fn>
[[nodiscard]] AsyncCallback async(Fn fn) {
  using State = std::decay_t<Fn>;
  auto state = std::make_unique<State>(std::move(fn));
  GAsyncReadyCallback function = [](GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<State> owned(static_cast<State*>(data));
    (*owned)(source, result);
  };
  return {function, state.release()};
}

}  // namespace glib
