/*
 * Implements the command table's lookup, withdrawal and answering. Commands sit in a vector in
 * registration order and are found by a linear scan of names. Withdrawing wraps a command in
 * Withdrawn, which keeps the original, and registered() unwraps it again, so replace_body and
 * repeated withdrawals act on the registered command rather than on nested wrappers. The answer
 * overloads turn a body's result into resolve or reject; a successful RestartAnswer abandons the
 * call instead.
 */
#include "shell/ipc/command_table.hpp"

namespace shell {

namespace {

// A command whose calls are refused before anything of it runs; it keeps the one it
// stands in for, to be bound again.
class Withdrawn final : public CommandTable::Command {
 public:
  explicit Withdrawn(std::unique_ptr<Command> command)
      : Command(command->name(), command->runs_on()), registered_(std::move(command)) {}
  void run(const Call& call, const framework::Responder& responder) const override {
    responder.reject(std::string(call.command()) + " is not available yet");
  }
  std::unique_ptr<Command> take() { return std::move(registered_); }

 private:
  std::unique_ptr<Command> registered_;
};

}  // namespace

// The first match wins; add_deferred refuses a second registration of a name, so at most one can
// match.
const CommandTable::Command* CommandTable::find(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> out;
  out.reserve(commands_.size());
  for (const auto& c : commands_) out.emplace_back(c->name());
  return out;
}

std::unique_ptr<CommandTable::Command>& CommandTable::registered(std::string_view name) {
  for (auto& c : commands_) {
    if (c->name() != name) continue;
    // Restoring the original here means a second withdraw wraps the real command again instead of
    // wrapping a Withdrawn.
    if (auto* withdrawn = dynamic_cast<Withdrawn*>(c.get())) c = withdrawn->take();
    return c;
  }
  throw std::logic_error("no page command " + std::string(name));
}

void CommandTable::withdraw(std::string_view name) {
  auto& command = registered(name);
  command = std::make_unique<Withdrawn>(std::move(command));
}

void CommandTable::answer(const framework::Responder& r, const JsonAnswer& result) {
  if (result) {
    r.resolve(*result);
  } else {
    r.reject(result.error());
  }
}

void CommandTable::answer(const framework::Responder& r, const RecordAnswer& result) {
  if (result) {
    r.resolve(*result);
  } else {
    r.reject(result.error());
  }
}

void CommandTable::answer(const framework::Responder& r, const RestartAnswer& result) {
  if (result) {
    // Success means the application is restarting, so the responder is abandoned rather than
    // resolved and the page never gets an answer.
    r.abandon();
  } else {
    r.reject(result.error());
  }
}

// Registrars run in list order, so names() follows it; a name registered by two registrars throws
// std::logic_error out of this call.
std::shared_ptr<CommandTable> command_table(std::initializer_list<Registrar> registrars) {
  auto table = std::make_shared<CommandTable>();
  for (const auto& add_commands : registrars) add_commands(*table);
  return table;
}

}  // namespace shell
