#pragma once
// The arguments of the diagnostics commands and their decoding: for the registrations,
// their tests and the fuzz target.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "framework/json.hpp"
#include "shell/app/states.hpp"
#include "shell/diagnostics/frontend_reports.hpp"

namespace shell {

struct FrontendErrorArgs {
  FrontendError error;
};
struct FrontendLogArgs {
  std::optional<std::uint64_t> max_bytes;
};
struct FrontendReadyArgs {
  DesktopUpdateState* state = nullptr;
  std::optional<std::string> build;
};

// The JSON halves of the decoding, over the argument object.
base::Result<FrontendErrorArgs> decode_desktop_frontend_error(const framework::Json& args);
base::Result<FrontendLogArgs> decode_desktop_frontend_log(const framework::Json& args);
// `build` only; the state comes from the framework.
base::Result<std::optional<std::string>> decode_desktop_frontend_ready(const framework::Json& args);

}  // namespace shell
