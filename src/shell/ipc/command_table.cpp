#include "shell/ipc/command_table.hpp"

namespace shell {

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

std::shared_ptr<CommandTable> command_table(std::initializer_list<Registrar> registrars) {
  auto table = std::make_shared<CommandTable>();
  for (const auto& add_commands : registrars) add_commands(*table);
  return table;
}

}  // namespace shell
