#include "shell/credentials/credential_commands.hpp"

#include "shell/credentials/agent_connection_info.hpp"
#include "shell/credentials/cloud_session.hpp"
#include "shell/credentials/credential_commands_internal.hpp"
#include "shell/ipc/decoders.hpp"

namespace shell {

using base::Result;
using framework::Json;

Result<SaveCloudConnectionArgs> decode_save_cloud_connection(const Json& args) {
  constexpr std::string_view kCommand = "save_cloud_connection";
  ORVEL_TRY(url, take_text(args, kCommand, "url"));
  ORVEL_TRY(token, take_text(args, kCommand, "token"));
  return SaveCloudConnectionArgs{std::move(url), std::move(token)};
}

// These stay on the main thread even though the private files are synced to disk: the
// private store takes no locks and relies on its commands running there, one at a time.
void register_credential_commands(CommandTable& table) {
  const auto null = [] { return Json(nullptr); };
  table.add<NoArgs>("agent_connection_info", RunsOn::MainThread, no_args,
                    [](const Call& c, NoArgs&) { return agent_connection_info(c.app); });
  table.add<NoArgs>("load_cloud_connection", RunsOn::MainThread, no_args,
                    [](const Call& c, NoArgs&) { return load_cloud_connection(c.app); });
  table.add<SaveCloudConnectionArgs>(
      "save_cloud_connection", RunsOn::MainThread, [](const Call& c) { return decode_save_cloud_connection(c.args); },
      // The token is handed on by reference so that the body wipes the decoded secret in place.
      [null](const Call& c, SaveCloudConnectionArgs& a) {
        return save_cloud_connection(c.app, a.url, a.token).transform(null);
      });
  table.add<NoArgs>("clear_cloud_connection", RunsOn::MainThread, no_args,
                    [null](const Call& c, NoArgs&) { return clear_cloud_connection(c.app).transform(null); });
}

}  // namespace shell
