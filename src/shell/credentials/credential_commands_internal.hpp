#pragma once
// The arguments of the credential commands and their decoding: for the registrations,
// their tests and the fuzz target.
#include <string>

#include "base/result.hpp"
#include "framework/json.hpp"

namespace shell {

struct SaveCloudConnectionArgs {
  std::string url;
  std::string token;
};

base::Result<SaveCloudConnectionArgs> decode_save_cloud_connection(const framework::Json& args);

}  // namespace shell
