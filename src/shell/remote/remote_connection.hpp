#pragma once
// The page's side of the voice remote: the three commands, which vet every byte sent to
// the remote, and the relay of the bridge's messages to "main" as "xiaomi-remote".
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/json.hpp"
#include "xiaomi_remote/platform.hpp"

namespace shell {

inline constexpr const char* kRemoteNotMainWindow = "遥控器只能连接主窗口";
inline constexpr const char* kRemoteInvalidCommand = "遥控器控制指令无效";

// The capabilities request, microphone open, and the 0E family; nothing else reaches
// the remote.
bool write_allowed(std::span<const std::uint8_t> bytes);

base::Result<void> require_main_window(const framework::Window& window);

// Starts the remote afresh on `platform`: the bridge and the relay's application of an
// earlier start are forgotten, as a new process would have none. On the main thread of
// the earlier platform (if any), before the bridge is made.
void install_remote_platform(xiaomi_remote::Platform platform);

// Keeps the first application handle since the platform was installed for the relay, and
// hands the bridge its callback.
void install_remote_callback(const framework::AppHandle& app);

// The bridge's callback: one JSON text per message, emitted to "main" unchanged.
void on_remote_message(const char* text);

base::Result<framework::Json> xiaomi_remote_connect(const framework::AppHandle& app, const framework::Window& window);
base::Result<framework::Json> xiaomi_remote_disconnect(const framework::Window& window);
base::Result<framework::Json> xiaomi_remote_write(const framework::Window& window, std::span<const std::uint8_t> bytes);

}  // namespace shell
