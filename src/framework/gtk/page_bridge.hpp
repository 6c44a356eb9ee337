#pragma once
// The page side of the IPC transport and the rules the native side applies to what the
// engine reports about a call. Free of GTK so that it can be checked on its own.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace framework::gtk {

// The asset origin's scheme and host; a page is ours only when served from exactly here.
inline constexpr std::string_view kAssetScheme = "orvel";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kAssetOrigin = "orvel://localhost";
// Where the page posts its calls: "<kIpcOrigin>/<command>".
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";
// The page-side object's name on window.
inline constexpr std::string_view kPageGlobal = "__ORVEL_IPC__";
// Request header carrying the per-launch key that only the injected script knows.
inline constexpr std::string_view kIpcKeyHeader = "X-Orvel-Ipc-Key";

// Local only for the asset origin itself, as the engine reported it in the request's
// Origin header; anything else (another origin, "null", no header at all) is Remote.
OriginKind origin_kind(std::optional<std::string_view> origin_header);

// The script that defines window[kPageGlobal], bound to this launch's key.
std::string ipc_page_script(std::string_view key);

// The script that hands one event to the page's listeners. nullopt when payload_json is
// not one JSON value (it would otherwise be evaluated as code).
std::optional<std::string> event_dispatch_script(std::string_view event, std::string_view payload_json);

// A fresh random key for one launch (hex text).
std::string random_ipc_key();

// Compares two secrets in time independent of where they differ.
bool same_secret(std::string_view a, std::string_view b);

// The command a call's request path names: the path without its leading "/",
// percent-decoded. nullopt when that is empty, an escape is malformed or one decodes
// to NUL (the name would be cut short further on).
std::optional<std::string> ipc_command_from_path(std::string_view path);

// Whether a call may go on to its command: our own pages must send this launch's key;
// other origins never have it and are judged by the permission tables alone.
bool ipc_key_accepted(OriginKind kind, std::optional<std::string_view> key_header, std::string_view launch_key);

// A request body read piece by piece straight into the buffer its payload will live in.
// The cap is enforced while reading: at most one byte past it is ever read, which is how
// a body over it is told, and the buffer never holds more than that.
class CappedBody {
 public:
  explicit CappedBody(std::size_t cap) : cap_(cap) {}
  // Where the next read goes: at most `piece` bytes, and never past one byte over the
  // cap in all. Empty once the body is over the cap.
  std::span<char> room(std::size_t piece);
  // n bytes (at most the room's size) were read into the room just handed out.
  void commit(std::size_t n);
  bool over_cap() const { return used_ > cap_; }
  std::size_t held() const { return buffer_.size(); }
  // The payload read so far.
  std::string take() &&;

 private:
  std::size_t cap_;
  std::size_t used_ = 0;
  std::string buffer_;
};

}  // namespace framework::gtk
