#pragma once
// For tests of the entry points only: the process's bridge, and a way back to no bridge
// and no platform between tests.
namespace xiaomi_remote {
class RemoteBridge;
RemoteBridge* shared_bridge_for_testing();
void reset_for_testing();
}  // namespace xiaomi_remote
