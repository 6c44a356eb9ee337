#pragma once
// Changes to a built command table for tests that watch what a body receives or how a
// call ends, while the names and places stay the ones the shell registered.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "shell/ipc/command_table.hpp"

namespace test_support {

struct CommandTableAccess {
  // Swaps the body of a registered (or withdrawn) command, keeping its decoding. Throws
  // when the name is unknown or the argument type is not the registered one.
  template <class Args, class Body>
  static void replace_body(shell::CommandTable& table, std::string_view name, Body body) {
    auto& command = registered(table, name);
    if (auto* withdrawn = dynamic_cast<Withdrawn*>(command.get())) command = std::move(withdrawn->registered);
    auto* typed = dynamic_cast<shell::CommandTable::Typed<Args>*>(command.get());
    if (typed == nullptr) throw std::logic_error("page command " + std::string(name) + " takes other arguments");
    typed->body = shell::CommandTable::answering<Args>(std::move(body));
  }

  // From now on the call is refused with "<command> is not available yet" before
  // anything of the registered command runs.
  static void withdraw_body(shell::CommandTable& table, std::string_view name) {
    auto& command = registered(table, name);
    if (dynamic_cast<Withdrawn*>(command.get()) == nullptr) command = std::make_unique<Withdrawn>(std::move(command));
  }

 private:
  struct Withdrawn final : shell::CommandTable::Command {
    explicit Withdrawn(std::unique_ptr<shell::CommandTable::Command> command)
        : Command(command->name(), command->runs_on()), registered(std::move(command)) {}
    void run(const shell::Call& call, const framework::Responder& responder) const override {
      responder.reject(std::string(call.command()) + " is not available yet");
    }
    std::unique_ptr<shell::CommandTable::Command> registered;
  };

  static std::unique_ptr<shell::CommandTable::Command>& registered(shell::CommandTable& table, std::string_view name) {
    for (auto& c : table.commands_) {
      if (c->name() == name) return c;
    }
    throw std::logic_error("no page command " + std::string(name));
  }
};

// The two as free functions, for tests that read better without the class name.
template <class Args, class Body>
void replace_body(shell::CommandTable& table, std::string_view name, Body body) {
  CommandTableAccess::replace_body<Args>(table, name, std::move(body));
}
inline void withdraw_body(shell::CommandTable& table, std::string_view name) {
  CommandTableAccess::withdraw_body(table, name);
}

}  // namespace test_support
