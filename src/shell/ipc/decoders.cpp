/*
 * Turns a page call's raw payload into a JSON argument object and pulls typed members out of it.
 * parse_arguments runs first and guarantees a top-level object; each take_ function then looks one
 * key up and returns either the value or an error built by argument_error, which names both the
 * key and the command. Absent and null mean "none" for the optional takers but are errors for the
 * required ones. Numbers are judged by as_count, so floats are never accepted where an integer is
 * expected, and negative integers are reported as a bad value rather than a bad type.
 */
#include "shell/ipc/decoders.hpp"

#include <utility>

namespace shell {

using base::err;
using base::Result;
using framework::Json;

namespace {

// A JSON integer that is not negative ("-0" is zero); floats never count, even 1.0.
std::optional<std::uint64_t> as_count(const Json& v) {
  // An unsigned JSON number is taken as it is; a signed one only when it is zero or more, so -3
  // yields nullopt.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::string kind_name(const Json& v) {
  // Numbers get a finer name than type_name gives, separating floats from integers so messages can
  // say "floating-point number" or "integer".
  if (v.is_number_float()) return "floating-point number";
  if (v.is_number_integer()) return "integer";
  return v.type_name();
}

std::string backticked(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '`';
  out += text;
  out += '`';
  return out;
}

// For example key "url" gives "missing required key `url`".
std::string missing_key(std::string_view key) { return "missing required key " + backticked(key); }

// The key is copied into a std::string for the lookup; the returned pointer points into args and
// is valid only while args lives unchanged.
const Json* find_member(const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// For example ("desktop_notify", "title", "missing required key `title`") gives "invalid args
// `title` for command `desktop_notify`: missing required key `title`".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args " + backticked(key) + " for command " + backticked(command) + ": " + std::string(reason);
}

Result<Json> parse_arguments(std::string_view command, std::string_view payload) {
  const std::string prefix = "invalid args for command " + backticked(command) + ": ";
  // The size is checked before parsing, so an oversized payload is refused without any parsing
  // work.
  if (payload.size() > framework::kMaxIpcPayload) {
    return err(prefix + "the arguments exceed " + std::to_string(framework::kMaxIpcPayload) + " bytes");
  }
  // An empty payload is read as "{}", so a command that takes no page arguments may be sent with
  // no body at all.
  auto doc = framework::strict_parse(payload.empty() ? std::string_view("{}") : payload);
  if (!doc) {
    return err(prefix +
               "not well-formed JSON (malformed text, invalid UTF-8, a member given twice, or nested too deeply)");
  }
  if (!doc->is_object()) return err(prefix + "invalid type: " + kind_name(*doc) + ", expected a JSON object");
  return std::move(*doc);
}

Result<std::string> take_text(const Json& args, std::string_view command, std::string_view key) {
  const Json* v = find_member(args, key);
  if (v == nullptr) return err(argument_error(command, key, missing_key(key)));
  if (!v->is_string())
    return err(argument_error(command, key, "invalid type: " + kind_name(*v) + ", expected a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> take_optional_text(const Json& args, std::string_view command,
                                                      std::string_view key) {
  const Json* v = find_member(args, key);
  // An absent key and an explicit null both decode to an empty optional.
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) {
    return err(argument_error(command, key, "invalid type: " + kind_name(*v) + ", expected a string or null"));
  }
  return std::optional<std::string>{v->get<std::string>()};
}

Result<std::optional<std::uint64_t>> take_optional_count(const Json& args, std::string_view command,
                                                         std::string_view key) {
  const Json* v = find_member(args, key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  if (auto n = as_count(*v)) return std::optional<std::uint64_t>{*n};
  // A negative integer gets "invalid value" with its text, e.g. -5 gives "invalid value: -5,
  // expected a non-negative integer or null", while 1.5 gives "invalid type: floating-point
  // number, ...".
  if (v->is_number_integer()) {
    return err(
        argument_error(command, key, "invalid value: " + v->dump() + ", expected a non-negative integer or null"));
  }
  return err(
      argument_error(command, key, "invalid type: " + kind_name(*v) + ", expected a non-negative integer or null"));
}

Result<bool> take_flag(const Json& args, std::string_view command, std::string_view key) {
  const Json* v = find_member(args, key);
  if (v == nullptr) return err(argument_error(command, key, missing_key(key)));
  if (!v->is_boolean())
    return err(argument_error(command, key, "invalid type: " + kind_name(*v) + ", expected a boolean"));
  return v->get<bool>();
}

Result<std::vector<std::uint8_t>> take_bytes(const Json& args, std::string_view command, std::string_view key) {
  const Json* v = find_member(args, key);
  if (v == nullptr) return err(argument_error(command, key, missing_key(key)));
  if (!v->is_array()) {
    return err(
        argument_error(command, key, "invalid type: " + kind_name(*v) + ", expected an array of integers 0 to 255"));
  }
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  // Decoding stops at the first bad element and names its index: [1,300] fails with "invalid
  // value: 300 at index 1, expected an integer 0 to 255".
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    auto n = as_count(e);
    if (!n || *n > 255) {
      std::string what = e.is_number_integer() ? "invalid value: " + e.dump() : "invalid type: " + kind_name(e);
      return err(
          argument_error(command, key, what + " at index " + std::to_string(i) + ", expected an integer 0 to 255"));
    }
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

Result<framework::Window> take_window(const Call& call) {
  // The window comes from the invocation's label, not from the page's argument object, yet its
  // failure is still reported under the key "window".
  auto w = call.app.get_window(call.invocation.window);
  if (!w)
    return err(argument_error(call.command(), "window", "no window labelled " + backticked(call.invocation.window)));
  return *w;
}

}  // namespace shell
