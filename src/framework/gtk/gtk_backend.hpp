#pragma once
// The GTK 3 + WebKitGTK backend. This header stays free of GTK so that the shell's entry
// point can pick the backend without seeing the toolkit.
#include <memory>

#include "framework/app.hpp"

namespace framework::gtk {

std::unique_ptr<Backend> make_backend();

// Starts connecting to the session bus on GLib's worker thread and returns at once. The
// application's registration waits on that connection (socket, authentication, greeting),
// so calling this first thing lets the wait pass while the process assembles its context;
// the registration then shares the connection made, or still being made, here.
void connect_session_bus_early();

}  // namespace framework::gtk
