#pragma once
// The arguments of the update commands and their decoding: for the registrations, their
// tests and the fuzz target.
#include <string>

#include "base/result.hpp"
#include "framework/json.hpp"
#include "shell/app/states.hpp"

namespace shell {

struct InstallUpdateArgs {
  std::string expected_version;
  DesktopUpdateState* state = nullptr;
  DesktopInstallGate* gate = nullptr;
};

// The JSON half of install_desktop_update's decoding: `expectedVersion`.
base::Result<std::string> decode_install_desktop_update(const framework::Json& args);

}  // namespace shell
