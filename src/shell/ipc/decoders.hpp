#pragma once
// Typed decoding of page command arguments. Every refusal names the argument the way
// the page's framework does: "invalid args `<key>` for command `<command>`: <reason>".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/json.hpp"
#include "framework/window.hpp"
#include "shell/ipc/command_table.hpp"

namespace shell {

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// The payload as the argument object: an empty payload is {}; anything that is not one
// well-formed JSON object (duplicate members and excessive depth included), or is larger
// than the IPC limit, is refused.
base::Result<framework::Json> parse_arguments(std::string_view command, std::string_view payload);

// Keys the command does not know are ignored by all of these.
base::Result<std::string> take_text(const framework::Json& args, std::string_view command, std::string_view key);
// A string, or null or an absent key.
base::Result<std::optional<std::string>> take_optional_text(const framework::Json& args, std::string_view command,
                                                            std::string_view key);
// A non-negative JSON integer, or null or an absent key. A fraction (1.5) or a number
// with a fraction part or exponent (1.0, 1e3) is refused: only JSON integers are counts.
base::Result<std::optional<std::uint64_t>> take_optional_count(const framework::Json& args, std::string_view command,
                                                               std::string_view key);
base::Result<bool> take_flag(const framework::Json& args, std::string_view command, std::string_view key);
// An array of integers 0 to 255.
base::Result<std::vector<std::uint8_t>> take_bytes(const framework::Json& args, std::string_view command,
                                                   std::string_view key);

// The calling window, as the argument `window`.
base::Result<framework::Window> take_window(const Call& call);

// A managed state, as the argument `key`; `type` names it in the refusal.
template <class T>
base::Result<T*> take_state(const Call& call, std::string_view key, std::string_view type) {
  T* s = call.app.try_state<T>();
  if (s == nullptr)
    return base::err(argument_error(call.command(), key, "state " + std::string(type) + " is not managed"));
  return s;
}

// Pieces of the refusal texts, for decoders of structured arguments.
std::string kind_name(const framework::Json& value);
std::string backticked(std::string_view text);
std::string missing_key(std::string_view key);
const framework::Json* find_member(const framework::Json& object, std::string_view key);

}  // namespace shell
