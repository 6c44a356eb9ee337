// The private files are read back from disk, where other tools (and anyone with the
// user's rights) may have written anything: the cloud session, its mirror and the
// device identity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/json.hpp"
#include "fuzz_require.hpp"
#include "shell/credentials/cloud_session.hpp"
#include "shell/credentials/private_credentials.hpp"

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto session = shell::read_cloud_session(bytes)) {
    // Only a usable session is answered, and it is written back as compact JSON.
    require(session->is_object());
    const auto& url = session->at("url").get_ref<const std::string&>();
    const auto& token = session->at("token").get_ref<const std::string&>();
    require(shell::validate_cloud_session(url, token).ok());
    require(framework::strict_parse(framework::dump_lossy(*session)) == *session);
  }

  (void)shell::is_own_mirror(bytes);

  if (const auto id = shell::read_device_identity(bytes)) {
    require(id->size() == 32);
    for (const char c : *id) require(is_hex(c));
  }
  return 0;
}
