// The bridge object: construction, connect and disconnect, the command write queue and
// the one way out to the page.
#include <exception>
#include <string>
#include <utility>

#include "xiaomi_remote/remote_bridge.hpp"

namespace xiaomi_remote {

namespace {
constexpr const char* kWriteRefused = "遥控器控制通道不可用";
}

RemoteBridge::RemoteBridge(remote_bridge_callback cb, const Platform& platform)
    : platform_(platform), callback(cb), client(platform.hid ? platform.hid->create_event_system_client() : nullptr) {
  restoreLeftoverMapping();
}

// The process keeps its bridge for good; only a platform installed over its own ends one
// (tests do, between runs), and it ends as the process would: without giving anything back.
RemoteBridge::~RemoteBridge() {
  if (peripheral) peripheral->set_delegate(nullptr);
}

void RemoteBridge::connect() {
  disconnect();
  enabled = true;
  if (!central) {
    if (platform_.make_central) central = platform_.make_central(*this);
    return;
  }
  if (central->state() == ManagerState::PoweredOn && !disconnecting) {
    startScanOrConnect();
  } else {
    handleCentralState(*central);
  }
}

void RemoteBridge::disconnect() {
  enabled = false;
  releaseKeys();
  if (central) central->stop_scan();
  if (peripheral) {
    peripheral->set_delegate(nullptr);
    if (peripheral->state() != PeripheralState::Disconnected) {
      disconnecting = peripheral;
      if (central) central->cancel_connection(peripheral);
    }
  }
  peripheral.reset();
  forgetLink();
}

void RemoteBridge::forgetLink() {
  tx.reset();
  audio.reset();
  control.reset();
  service.reset();
  notifications.clear();
  writes.clear();
  writing = false;
}

void RemoteBridge::write(Bytes buffer) {
  const bool accepted = enabled && peripheral && peripheral->state() == PeripheralState::Connected && tx &&
                        buffer.size() <= kMaxWriteBytes && writes.size() < kMaxWaitingWrites;
  if (!accepted) {
    emitError(kWriteRefused);
    return;
  }
  writes.push_back(std::move(buffer));
  pumpWrites();
}

void RemoteBridge::pumpWrites() {
  if (writing || !tx || writes.empty() || !peripheral) return;
  writing = true;
  Bytes next = std::move(writes.front());
  writes.pop_front();
  peripheral->write_with_response(next, tx);
}

void RemoteBridge::emitMessage(const nlohmann::json& message) {
  if (callback == nullptr) return;
  std::string text;
  try {
    // Strict: a message that is not valid UTF-8 is dropped rather than mangled.
    text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return;
  }
  callback(text.c_str());
}

void RemoteBridge::emitError(std::string_view text) {
  emitMessage({{"kind", "error"}, {"message", std::string(text)}});
}

}  // namespace xiaomi_remote
