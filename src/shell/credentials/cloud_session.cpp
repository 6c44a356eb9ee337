#include "shell/credentials/cloud_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <ostream>
#include <streambuf>

#include "shell/credentials/private_credentials.hpp"
#include "shell/credentials/secret.hpp"
#include "shell/maker_config.hpp"
#include "sys/io_error.hpp"

namespace shell {

namespace fs = std::filesystem;
using base::err;
using base::Result;
using framework::Json;

namespace {

Result<void> invalid() { return err(std::string(kCloudSessionInvalid)); }

// A stream buffer that appends into a wiping string, so the serialiser never leaves
// a copy of the session text in memory it does not own.
class SecretSink : public std::streambuf {
 public:
  explicit SecretSink(SecretString& out) : out_(out) {}

 protected:
  int_type overflow(int_type ch) override {
    if (!traits_type::eq_int_type(ch, traits_type::eof())) out_.push_back(traits_type::to_char_type(ch));
    return traits_type::not_eof(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  SecretString& out_;
};

// Compact JSON with the object's keys in sorted order; false when the value cannot be
// written (text that is not UTF-8).
bool serialise(const Json& value, SecretText& out) {
  SecretSink sink(out.get());
  std::ostream os(&sink);
  try {
    os << value;  // width 0: compact
  } catch (const Json::exception&) {
    out.wipe();
    return false;
  }
  return true;
}

bool is_blank(unsigned char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

bool valid_token(std::string_view token) {
  if (token.size() < 3 || token.substr(0, 3) != "v1.") return false;
  if (token.size() > kMaxTokenBytes) return false;
  std::size_t dots = 0;
  for (char ch : token) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || is_blank(c)) return false;
    if (c == '.') ++dots;
  }
  return dots == 2;
}

std::string_view member_text(const Json& value, const char* name) {
  if (!value.is_object()) return {};
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Reads a file that may hold a secret.
Result<void> read_secret_file(int dir_fd, std::string_view name, SecretText& out) {
  return read_private_file_at(dir_fd, fs::path(name), out.get());
}

// The two files the shell replaces whole, through temporary names beside them.
constexpr std::string_view kReplacedFiles[] = {kCloudSessionFile, kAgentCliFile};

// The page compares against the command's code, so the system's reason goes to standard
// error only.
void tell_reason(std::string_view what, const fs::path& where, std::string_view reason) {
  std::fprintf(stderr, "cloud session: %.*s %s: %.*s\n", static_cast<int>(what.size()), what.data(), where.c_str(),
               static_cast<int>(reason.size()), reason.data());
}

// The private folder for a read or a removal, with the checks a write makes, so that a
// link in its place cannot lead either to files elsewhere. No folder is no session; a
// folder that fails the checks answers `code`.
Result<std::optional<sys::unique_fd>> open_existing_private_dir(const fs::path& dir, std::string_view code) {
  auto fd = open_private_dir(dir);
  if (!fd) {
    if (fd.os_error() == ENOENT) return std::optional<sys::unique_fd>();
    tell_reason("cannot use the private folder", dir, fd.error());
    return err(std::string(code));
  }
  return std::optional<sys::unique_fd>(std::move(*fd));
}

// Copies of the session that a save or load killed part-way left beside the files.
int remove_leftovers(int dir_fd) { return remove_leftover_temporaries(dir_fd, kReplacedFiles); }

const Wiper& wiper_of(const framework::AppHandle& app) {
  const auto* own = app.try_state<CloudSessionWiper>();
  return own != nullptr && own->wiper ? *own->wiper : system_wiper();
}

}  // namespace

Result<void> validate_cloud_session(std::string_view url, std::string_view token) {
  if (url != maker::kCloudRuntimeEndpoint || !valid_token(token)) return invalid();
  return {};
}

std::optional<Json> read_cloud_session(std::string_view bytes) {
  auto value = framework::strict_parse(bytes);
  if (!value || !validate_cloud_session(member_text(*value, "url"), member_text(*value, "token"))) {
    return std::nullopt;
  }
  return value;
}

bool is_own_mirror(std::string_view bytes) {
  const auto value = framework::strict_parse(bytes);
  return value && member_text(*value, "authMode") == kOwnerPasswordAuthMode;
}

// ----------------------------------------------------------------------------- save

Result<void> save_cloud_connection(const framework::PathResolver& paths, std::string_view url, std::string& token,
                                   const Wiper& wiper) {
  WipeOnExit wipe_token(token, wiper);
  if (!validate_cloud_session(url, token)) return invalid();

  auto dir = private_credentials_dir(paths);
  if (!dir) return err(dir.error());
  if (auto ensured = ensure_private_dir(*dir); !ensured) return ensured;

  Json session = Json::object();
  session["authMode"] = std::string(kOwnerPasswordAuthMode);
  session["token"] = Json::string_t();
  // Built in place so the copy inside the object can be wiped like the argument.
  auto& token_copy = session["token"].get_ref<std::string&>();
  token_copy.assign(token);
  WipeOnExit wipe_copy(token_copy, wiper);
  session["url"] = std::string(url);

  SecretText text(wiper);
  if (!serialise(session, text)) return invalid();
  auto folder = open_private_dir(*dir);
  ORVEL_TRY(folder);
  // Best effort: what is left of an earlier save does not stop this one.
  (void)remove_leftovers(folder->get());
  if (auto w = write_private_file_at(folder->get(), fs::path(kCloudSessionFile), text.view(), false); !w) return w;
  if (auto w = write_private_file_at(folder->get(), fs::path(kAgentCliFile), text.view(), false); !w) return w;
  return {};
}

Result<void> save_cloud_connection(const framework::AppHandle& app, std::string_view url, std::string& token) {
  return save_cloud_connection(app.path(), url, token, wiper_of(app));
}

// ----------------------------------------------------------------------------- load

Result<Json> load_cloud_connection(const framework::PathResolver& paths, const Wiper& wiper) {
  auto dir = private_credentials_dir(paths);
  if (!dir) return err(dir.error());

  auto folder = open_existing_private_dir(*dir, kCloudSessionUnavailable);
  if (!folder) return err(folder.error());
  if (!*folder) return Json(nullptr);
  const int dir_fd = (*folder)->get();

  std::optional<Json> value;
  {
    SecretText bytes(wiper);
    if (auto read = read_secret_file(dir_fd, kCloudSessionFile, bytes); !read) {
      if (read.os_error() == ENOENT) return Json(nullptr);
      return err(std::string(kCloudSessionUnavailable));
    }
    value = read_cloud_session(bytes.view());
    bytes.wipe();
  }
  if (!value) return err(std::string(kCloudSessionInvalid));

  SecretText text(wiper);
  if (!serialise(*value, text)) return err(std::string(kCloudSessionInvalid));
  if (auto w = write_private_file_at(dir_fd, fs::path(kAgentCliFile), text.view(), false); !w) return err(w.error());
  return std::move(*value);
}

Result<Json> load_cloud_connection(const framework::AppHandle& app) {
  return load_cloud_connection(app.path(), wiper_of(app));
}

// ---------------------------------------------------------------------------- clear

Result<void> clear_cloud_connection(const framework::PathResolver& paths, const Wiper& wiper) {
  auto dir = private_credentials_dir(paths);
  if (!dir) return err(dir.error());

  auto folder = open_existing_private_dir(*dir, kCloudSessionClearFailed);
  if (!folder) return err(folder.error());
  if (!*folder) return {};
  const int dir_fd = (*folder)->get();

  const fs::path session(kCloudSessionFile);
  if (::unlinkat(dir_fd, session.c_str(), 0) != 0 && errno != ENOENT) return err(std::string(kCloudSessionClearFailed));

  // The mirror may belong to another tool; only the one this shell wrote goes.
  const fs::path mirror(kAgentCliFile);
  bool ours = false;
  {
    SecretText bytes(wiper);
    if (read_secret_file(dir_fd, kAgentCliFile, bytes)) ours = is_own_mirror(bytes.view());
  }
  if (ours && ::unlinkat(dir_fd, mirror.c_str(), 0) != 0 && errno != ENOENT) {
    return err(std::string(kCloudSessionClearFailed));
  }
  // A sign-out that leaves a copy of the token behind has not cleared the session.
  if (const int e = remove_leftovers(dir_fd); e != 0) {
    tell_reason("cannot remove what an interrupted write left in", *dir, sys::io_error_text(e));
    return err(std::string(kCloudSessionClearFailed));
  }
  return {};
}

Result<void> clear_cloud_connection(const framework::AppHandle& app) {
  return clear_cloud_connection(app.path(), wiper_of(app));
}

// ------------------------------------------------------------------------- start-up

void tidy_cloud_session_files(const framework::PathResolver& paths) {
  auto dir = private_credentials_dir(paths);
  if (!dir) return;
  // A folder that is missing or fails the checks holds nothing of ours to tidy; the
  // commands answer for it when the page asks.
  auto folder = open_private_dir(*dir);
  if (!folder) return;
  (void)remove_leftovers(folder->get());
}

void tidy_cloud_session_files(const framework::AppHandle& app) { tidy_cloud_session_files(app.path()); }

}  // namespace shell
