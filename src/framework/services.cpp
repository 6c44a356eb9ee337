/*
 * Gives Window and AppHandle access to native services. notifications, url_opener and dialogs
 * return the backend's service only when a plugin of the matching name is registered in the app
 * core, and nullptr otherwise. with_native_window forwards to the window's backend.
 */
#include <algorithm>
#include <string_view>

#include "framework/app.hpp"
#include "framework/backend/backend.hpp"
#include "framework/backend/core.hpp"
#include "framework/backend/window.hpp"

namespace framework {

namespace {

bool registered(const detail::AppCore& core, std::string_view plugin) {
  // A linear scan of the registered plugins for an exact name match.
  return std::any_of(core.plugins.begin(), core.plugins.end(), [&](const Plugin& p) { return p.name == plugin; });
}

}  // namespace

base::Result<void> Window::with_native_window(std::function<void(NativeWindow&)> fn) const {
  return backend_->with_native_window(std::move(fn));
}

// The names are those the stock plugins register under (plugins.cpp).
Notifications* AppHandle::notifications() const {
  return registered(*core_, "notification") ? core_->backend->notifications() : nullptr;
}

UrlOpener* AppHandle::url_opener() const {
  return registered(*core_, "shell") ? core_->backend->url_opener() : nullptr;
}

Dialogs* AppHandle::dialogs() const { return registered(*core_, "dialog") ? core_->backend->dialogs() : nullptr; }

}  // namespace framework
