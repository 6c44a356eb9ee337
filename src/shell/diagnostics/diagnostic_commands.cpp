/*
 * Decodes the arguments of the three frontend diagnostics commands and registers them. A
 * FrontendError is accepted either as an object with the string fields kind, message and detail or
 * as an array of exactly three strings in that order. Any other shape is refused with an error
 * naming the command, the key and the expected FrontendError shape. The ready command's decoder
 * first takes the DesktopUpdateState from the call and then the optional build text, so its body
 * receives both.
 */
#include "shell/diagnostics/diagnostic_commands.hpp"

#include <array>

#include "shell/diagnostics/diagnostic_commands_internal.hpp"
#include "shell/ipc/decoders.hpp"

namespace shell {

using base::err;
using base::Result;
using framework::Json;

namespace {

// This name goes into every shape error, so the page sees which type was expected, as in "expected
// struct FrontendError with 3 elements".
constexpr std::string_view kFrontendErrorShape = "struct FrontendError";

// The object form names its members; the array form gives them in the order kind,
// message, detail. A member given twice never gets here: the payload parser refuses it.
Result<FrontendError> take_frontend_error(const Json& args, std::string_view command, std::string_view key) {
  // An absent key fails here, before any shape is checked.
  const Json* v = find_member(args, key);
  if (v == nullptr) return err(argument_error(command, key, missing_key(key)));
  static constexpr std::array<std::string_view, 3> kFields = {"kind", "message", "detail"};
  // The values are filled by index in both forms, so kind, message and detail always end up in
  // slots 0, 1 and 2.
  std::array<std::string, 3> values;
  if (v->is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      // Members other than these three are never looked at, and the first missing or non-string
      // field, in the order kind, message, detail, is the one reported.
      const Json* f = find_member(*v, kFields[i]);
      if (f == nullptr) {
        return err(argument_error(
            command, key, "missing field " + backticked(kFields[i]) + " of " + std::string(kFrontendErrorShape)));
      }
      if (!f->is_string()) {
        return err(argument_error(command, key,
                                  "invalid type: " + kind_name(*f) + ", expected a string for field " +
                                      backticked(kFields[i]) + " of " + std::string(kFrontendErrorShape)));
      }
      values[i] = f->get<std::string>();
    }
  } else if (v->is_array()) {
    // A wrong length fails before any element is read, so a two-element array gives "invalid
    // length 2".
    if (v->size() != kFields.size()) {
      return err(argument_error(command, key,
                                "invalid length " + std::to_string(v->size()) + ", expected " +
                                    std::string(kFrontendErrorShape) + " with 3 elements"));
    }
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      const Json& f = (*v)[i];
      // The first non-string element is reported by its index counted from 0, so a number in the
      // middle slot names element 1.
      if (!f.is_string()) {
        return err(argument_error(command, key,
                                  "invalid type: " + kind_name(f) + ", expected a string for element " +
                                      std::to_string(i) + " of " + std::string(kFrontendErrorShape)));
      }
      values[i] = f.get<std::string>();
    }
  } else {
    // A null, number, boolean or string in place of the error ends up here.
    return err(argument_error(command, key,
                              "invalid type: " + kind_name(*v) + ", expected " + std::string(kFrontendErrorShape)));
  }
  return FrontendError{std::move(values[0]), std::move(values[1]), std::move(values[2])};
}

}  // namespace

Result<FrontendErrorArgs> decode_desktop_frontend_error(const Json& args) {
  // transform wraps a decoded FrontendError in the argument struct and passes a decoding error
  // through unchanged.
  return take_frontend_error(args, "desktop_frontend_error", "error").transform([](FrontendError e) {
    return FrontendErrorArgs{std::move(e)};
  });
}

Result<FrontendLogArgs> decode_desktop_frontend_log(const Json& args) {
  // A missing maxBytes leaves the optional empty, and log_tail_limit later turns that into the
  // default tail size.
  return take_optional_count(args, "desktop_frontend_log", "maxBytes").transform([](std::optional<std::uint64_t> n) {
    return FrontendLogArgs{n};
  });
}

Result<std::optional<std::string>> decode_desktop_frontend_ready(const Json& args) {
  return take_optional_text(args, "desktop_frontend_ready", "build");
}

// Logging and the ready flag are short enough for the main thread; the tail may read
// tens of megabytes from disk, so it runs on the blocking pool.
void register_diagnostic_commands(CommandTable& table) {
  table.add<FrontendErrorArgs>(
      "desktop_frontend_error", RunsOn::MainThread, [](const Call& c) { return decode_desktop_frontend_error(c.args); },
      [](const Call& c, FrontendErrorArgs& a) { return desktop_frontend_error(c.app, a.error); });
  table.add<FrontendLogArgs>(
      "desktop_frontend_log", RunsOn::BlockingPool, [](const Call& c) { return decode_desktop_frontend_log(c.args); },
      [](const Call& c, FrontendLogArgs& a) { return desktop_frontend_log(c.app, a.max_bytes); });
  table.add<FrontendReadyArgs>(
      "desktop_frontend_ready", RunsOn::MainThread,
      [](const Call& c) -> Result<FrontendReadyArgs> {
        // The state is taken before build, so a missing state fails the call even when build is
        // valid.
        ORVEL_TRY(state, take_state<DesktopUpdateState>(c, "state", "DesktopUpdateState"));
        ORVEL_TRY(build, decode_desktop_frontend_ready(c.args));
        return FrontendReadyArgs{state, std::move(build)};
      },
      [](const Call&, FrontendReadyArgs& a) { return desktop_frontend_ready(*a.state, a.build); });
}

}  // namespace shell
