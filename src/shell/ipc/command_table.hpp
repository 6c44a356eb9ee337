#pragma once
// The one table of page commands. Each feature registers its own commands (name, where
// they run, how their arguments are decoded, their body) from its own folder; the
// dispatcher looks a call up here and nowhere else.
//
// Decoding takes every argument in the order of the body's parameters (from the page's
// JSON object, or from the framework for the window and the managed states) and stops
// at the first one that is missing or of the wrong kind.
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "framework/json.hpp"

namespace shell {

// Where a command's decoding and body run.
enum class RunsOn {
  // Inside the dispatcher, before it returns. For short file, state and window work.
  MainThread,
  // A task on the runtime's worker pool; the dispatcher returns at once. For short work
  // that never waits: a held worker delays every other worker task.
  Worker,
  // The runtime's blocking pool: for a body that waits (network, disk, a lock held for
  // long).
  BlockingPool,
};

// An answer that is JSON null, a text, or an object written in sorted key order.
using JsonAnswer = base::Result<framework::Json>;
// An answer that is a typed record keeping its declared member order.
using RecordAnswer = base::Result<framework::OrderedJson>;
// Success leaves the call unanswered for good: the application is restarting.
using RestartAnswer = base::Result<void>;

// One call as its decoder and body see it.
struct Call {
  const framework::AppHandle& app;
  const framework::Invocation& invocation;
  const framework::Json& args;  // the argument object (see parse_arguments)

  std::string_view command() const { return invocation.command; }
};

// The arguments of a command that takes none from the page.
struct NoArgs {};
inline base::Result<NoArgs> no_args(const Call&) { return NoArgs{}; }

class CommandTable {
 public:
  class Command {
   public:
    Command(std::string name, RunsOn runs_on) : name_(std::move(name)), runs_on_(runs_on) {}
    virtual ~Command() = default;
    const std::string& name() const { return name_; }
    RunsOn runs_on() const { return runs_on_; }
    // Decodes the arguments and runs the body; every path answers the responder or
    // hands it on to an answer that comes later.
    virtual void run(const Call& call, const framework::Responder& responder) const = 0;

   private:
    std::string name_;
    RunsOn runs_on_;
  };

  template <class Args>
  using Decoder = std::function<base::Result<Args>(const Call&)>;
  // A body that answers later, through the responder it keeps: for work that waits on a
  // person or on the engine without holding a thread meanwhile.
  template <class Args>
  using DeferredBody = std::function<void(const Call&, Args&, const framework::Responder&)>;

  // Registers a command whose body answers by returning: JsonAnswer, RecordAnswer or
  // RestartAnswer. A second registration of one name is a programming error.
  template <class Args, class Body>
  void add(std::string_view name, RunsOn runs_on, Decoder<Args> decode, Body body) {
    add_deferred<Args>(name, runs_on, std::move(decode), answering<Args>(std::move(body)));
  }

  template <class Args>
  void add_deferred(std::string_view name, RunsOn runs_on, Decoder<Args> decode, DeferredBody<Args> body) {
    if (find(name) != nullptr) throw std::logic_error("page command registered twice: " + std::string(name));
    commands_.push_back(std::make_unique<Typed<Args>>(std::string(name), runs_on, std::move(decode), std::move(body)));
  }

  const Command* find(std::string_view name) const;
  // Names in registration order.
  std::vector<std::string_view> names() const;
  std::size_t size() const { return commands_.size(); }

  // Stands in for the body of the registered command `name` (withdrawn or not), keeping
  // its name, place and decoding: how a test watches the application's own decoding, or
  // has one command answer as it needs. Throws std::logic_error when there is no such
  // command or it decodes to other arguments than Args.
  template <class Args, class Body>
  void replace_body(std::string_view name, Body body) {
    auto* typed = dynamic_cast<Typed<Args>*>(registered(name).get());
    if (typed == nullptr) throw std::logic_error("page command " + std::string(name) + " takes other arguments");
    typed->body = answering<Args>(std::move(body));
  }

  // From now on a call of `name` is refused with "<command> is not available yet" before
  // anything of the command runs, until replace_body binds it again. Throws
  // std::logic_error when there is no such command.
  void withdraw(std::string_view name);

 private:
  template <class Args>
  struct Typed final : Command {
    Typed(std::string name, RunsOn runs_on, Decoder<Args> d, DeferredBody<Args> b)
        : Command(std::move(name), runs_on), decode(std::move(d)), body(std::move(b)) {}
    void run(const Call& call, const framework::Responder& responder) const override {
      auto args = decode(call);
      if (!args) {
        responder.reject(args.error());
        return;
      }
      body(call, *args, responder);
    }
    Decoder<Args> decode;
    DeferredBody<Args> body;
  };

  template <class Args, class Body>
  static DeferredBody<Args> answering(Body body) {
    if constexpr (std::is_invocable_v<Body&, const Call&, Args&, const framework::Responder&>) {
      return DeferredBody<Args>(std::move(body));
    } else {
      return [body = std::move(body)](const Call& call, Args& args, const framework::Responder& r) {
        answer(r, body(call, args));
      };
    }
  }

  static void answer(const framework::Responder& r, const JsonAnswer& result);
  static void answer(const framework::Responder& r, const RecordAnswer& result);
  static void answer(const framework::Responder& r, const RestartAnswer& result);

  // The place of the command `name`, holding the registered command again if it was
  // withdrawn; throws std::logic_error when there is none.
  std::unique_ptr<Command>& registered(std::string_view name);

  std::vector<std::unique_ptr<Command>> commands_;
};

// What a feature hands the table: a function that registers its commands.
using Registrar = std::function<void(CommandTable&)>;

// A table holding every registrar's commands, in the registrars' order.
std::shared_ptr<CommandTable> command_table(std::initializer_list<Registrar> registrars);

}  // namespace shell
