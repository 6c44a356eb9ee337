#pragma once
// The Bluetooth manager on BlueZ over the system bus. It needs a running main loop of
// the thread that makes it: every call, reply and signal is served there.
#include <memory>

#include "xiaomi_remote/central.hpp"

namespace xiaomi_remote::bluez {

std::unique_ptr<Central> make_central(CentralDelegate& delegate);

}  // namespace xiaomi_remote::bluez
