#pragma once
// The cloud session the page keeps in the shell: "cloud-session.v1.json" in the private
// directory, mirrored into "agent-cli.json" for command-line tools of the same runtime.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/json.hpp"
#include "framework/paths.hpp"
#include "shell/credentials/secret.hpp"

namespace shell {

inline constexpr std::string_view kCloudSessionFile = "cloud-session.v1.json";
inline constexpr std::string_view kAgentCliFile = "agent-cli.json";
inline constexpr std::string_view kOwnerPasswordAuthMode = "owner-password";

inline constexpr std::string_view kCloudSessionInvalid = "cloud_session_invalid";
inline constexpr std::string_view kCloudSessionUnavailable = "cloud_session_unavailable";
inline constexpr std::string_view kCloudSessionClearFailed = "cloud_session_clear_failed";

inline constexpr std::size_t kMaxTokenBytes = 4096;

// Nothing, or "cloud_session_invalid" without saying which rule failed.
base::Result<void> validate_cloud_session(std::string_view url, std::string_view token);

// The stored session as read from its file's bytes (extra members included), when it
// is one that may be used; nullopt otherwise.
std::optional<framework::Json> read_cloud_session(std::string_view bytes);

// Whether a mirror file's bytes are this shell's own ("owner-password"); another tool's
// file, or anything unreadable, is not.
bool is_own_mirror(std::string_view bytes);

// What one application's session commands wipe their secrets with: managed by an
// application that hands them a wiper of its own (a test's that watches the wipes);
// without it they use system_wiper().
struct CloudSessionWiper {
  std::shared_ptr<const Wiper> wiper;
};

// The token's buffer is wiped before returning, on every path; every buffer that held
// the token or the session's text is wiped with `wiper`.
base::Result<void> save_cloud_connection(const framework::PathResolver& paths, std::string_view url, std::string& token,
                                         const Wiper& wiper = system_wiper());
base::Result<void> save_cloud_connection(const framework::AppHandle& app, std::string_view url, std::string& token);

// The stored object as read (extra members included), or null when there is none.
// Every successful load rewrites the mirror from the session file.
base::Result<framework::Json> load_cloud_connection(const framework::PathResolver& paths,
                                                    const Wiper& wiper = system_wiper());
base::Result<framework::Json> load_cloud_connection(const framework::AppHandle& app);

// Removes the session, the mirror only when it is ours ("owner-password"), and every
// temporary copy an interrupted write left of either.
base::Result<void> clear_cloud_connection(const framework::PathResolver& paths, const Wiper& wiper = system_wiper());
base::Result<void> clear_cloud_connection(const framework::AppHandle& app);

// Removes what a save or load killed part-way left beside the two files (a temporary
// copy that may hold the token). Called once at start on the main thread, where the
// commands run; quiet on every failure.
void tidy_cloud_session_files(const framework::PathResolver& paths);
void tidy_cloud_session_files(const framework::AppHandle& app);

}  // namespace shell
