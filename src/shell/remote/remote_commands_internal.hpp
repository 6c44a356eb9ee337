#pragma once
// The arguments of the remote commands and their decoding: for the registrations, their
// tests and the fuzz target.
#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "framework/json.hpp"
#include "framework/window.hpp"

namespace shell {

struct RemoteWriteArgs {
  framework::Window window;
  std::vector<std::uint8_t> bytes;
};

// The JSON half of xiaomi_remote_write's decoding: `bytes`.
base::Result<std::vector<std::uint8_t>> decode_xiaomi_remote_write(const framework::Json& args);

}  // namespace shell
