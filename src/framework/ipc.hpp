#pragma once
// One page command as the framework hands it over, and the one-shot answer to it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/json.hpp"
#include "framework/origin.hpp"

namespace framework {

struct Invocation {
  std::string command;
  std::string payload;  // the argument object's JSON text exactly as the page sent it
  std::string window;   // label of the calling window
  OriginKind origin = OriginKind::Local;
};

// Answers one call, once, from any thread. Later answers are ignored; a responder
// dropped without an answer rejects the call so that the page's promise always settles.
class Responder {
 public:
  // ok: body is JSON text; not ok: body is the rejection string.
  using Sink = std::function<void(bool ok, std::string body)>;

  Responder() = default;
  explicit Responder(Sink sink);

  void resolve(const Json& value) const;
  void resolve(const OrderedJson& value) const;
  void resolve_json_text(std::string json_text) const;
  void reject(std::string error) const;
  // Leaves the call unanswered for good: the application is about to restart, and a
  // dropped responder must not reject the call meanwhile.
  void abandon() const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Framework answer to a command name nobody handles.
std::string unknown_command_error(std::string_view command);
// Framework answer to a granted framework command that this framework does not carry.
std::string unimplemented_command_error(std::string_view command);

}  // namespace framework
