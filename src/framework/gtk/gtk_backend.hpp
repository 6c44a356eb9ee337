#pragma once
// The GTK 3 + WebKitGTK backend. This header stays free of GTK so that the shell's entry
// point can pick the backend without seeing the toolkit.
#include <memory>

#include "framework/app.hpp"

namespace framework::gtk {

std::unique_ptr<Backend> make_backend();

}  // namespace framework::gtk
