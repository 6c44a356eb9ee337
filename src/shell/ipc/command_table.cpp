#include "shell/ipc/command_table.hpp"

namespace shell {

std::string not_available_error(std::string_view command) { return std::string(command) + " is not available yet"; }

const CommandTable::Command* CommandTable::find(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

void CommandTable::withdraw_body(std::string_view name) {
  for (auto& c : commands_) {
    if (c->name() == name) return c->withdraw();
  }
  throw std::logic_error("no page command " + std::string(name));
}

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> out;
  out.reserve(commands_.size());
  for (const auto& c : commands_) out.emplace_back(c->name());
  return out;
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
    r.abandon();
  } else {
    r.reject(result.error());
  }
}

}  // namespace shell
