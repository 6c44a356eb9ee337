/*
 * Assembles and runs the shell: it composes the page init script, then registers plugins, managed
 * states, the page command table and the event callbacks on a framework builder. It builds the
 * generated context on a thread of its own, builds the application from it and hands the main
 * thread to the loop. Each start-up failure prints one line to stderr and yields 101. After the
 * loop the process either ends at once with the loop's code or returns that code, as the
 * environment asks.
 */
#include "shell/app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "agent_window/capture.hpp"
#include "framework/plugins.hpp"
#include "shell/app/hooks.hpp"
#include "shell/app/init_script.hpp"
#include "shell/app/page_commands.hpp"
#include "shell/app/states.hpp"
#include "shell/credentials/cloud_session.hpp"
#include "shell/ipc/dispatcher.hpp"
#include "shell/remote/remote_connection.hpp"
#include "shell/updates/update_flow.hpp"
#include "shell/updates/watchdog.hpp"

namespace shell {

namespace {

// 8 * 1024 * 1024 = 8388608 bytes, the 8 MiB named in the failure message.
constexpr std::size_t kContextThreadStack = std::size_t{8} * 1024 * 1024;

// Shared by the starting thread and the worker; make points at the caller's function, which lives
// until the join.
struct ContextJob {
  const std::function<framework::Context()>* make = nullptr;
  std::optional<framework::Context> context;
  std::string failure;  // why creation failed, when it says
};

// The reason goes on the one line the failure prints.
std::string one_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

// Any exception leaves the context empty; only a std::exception supplies a reason, so other throws
// leave failure empty and the shorter message is printed.
void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // Reported by the joining thread; nothing may escape a thread's entry.
  try {
    job->context = (*job->make)();
  } catch (const std::exception& e) {
    job->context.reset();
    job->failure = one_line(e.what());
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

enum class ContextOutcome { Ok, ThreadFailed, Panicked };

// The context is built on a thread of its own with a generous stack: the generated
// tables are large and their construction must not depend on the main thread's limit.
ContextOutcome build_context_on_own_thread(const std::function<framework::Context()>& make,
                                           std::optional<framework::Context>& out, std::string& failure) {
  ContextJob job;
  job.make = &make;
  pthread_attr_t attr;
  // No attribute object exists yet, so there is nothing to destroy on this path.
  if (pthread_attr_init(&attr) != 0) return ContextOutcome::ThreadFailed;
  pthread_t thread;
  // The && stops early: if the stack size cannot be set, no thread is created.
  bool created = pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
                 pthread_create(&thread, &attr, &context_thread_main, &job) == 0;
  // A created thread keeps its own attributes, so the object is destroyed on both paths before the
  // result is checked.
  pthread_attr_destroy(&attr);
  if (!created) return ContextOutcome::ThreadFailed;
  pthread_setname_np(thread, "app-context");
  // The join comes before job is read: the worker writes its fields and only the join makes them
  // safe to read here.
  pthread_join(thread, nullptr);
  if (!job.context) {
    failure = std::move(job.failure);
    return ContextOutcome::Panicked;
  }
  out = std::move(job.context);
  return ContextOutcome::Ok;
}

}  // namespace

bool local_fixture_flag() {
  const char* v = std::getenv("QUORVEX_DESKTOP_SIDECAR_FIXTURE");
  return v != nullptr && std::string_view(v) == "1";
}

// The result is the error reporter, a line feed, the cache reset, a line feed, then the fixture
// global set to true or false.
std::string compose_init_script(bool local_fixture) {
  std::string script(error_reporter_script());
  script += '\n';
  script += cache_reset_script();
  script += '\n';
  script += "window.__QUORVEX_LOCAL_FIXTURE__ = ";
  script += local_fixture ? "true" : "false";
  script += ';';
  return script;
}

int run_with(const RunEnvironment& env) {
  const bool fixture = local_fixture_flag();
  const std::string init_script = compose_init_script(fixture);

  framework::Builder builder(env.trace);
  // The composed script rides on a plugin of the shell's own so every page gets it at document
  // start.
  builder.plugin(framework::PluginBuilder("desktop-cache-reset").js_init_script(init_script).build());
  builder.plugin(framework::plugins::single_instance(single_instance_callback));
  builder.plugin(framework::plugins::opener());
  builder.plugin(framework::plugins::updater());
  builder.plugin(framework::plugins::notification());
  builder.plugin(framework::plugins::dialog());

  builder.arguments(env.argv);
  builder.manage<DesktopInstallGate>();
  builder.manage<DesktopUpdateState>();
  builder.manage<DesktopLifecycleState>();
  // Each application's own: its watchdog's start and its captures' snapshots in flight.
  builder.manage<FrontendReadyWatchdog>();
  builder.manage<agent_window::SnapshotsInFlight>();

  // The same services go to the command table and to the setup's install tidy and watchdog tasks.
  std::shared_ptr<const UpdateServices> updates =
      env.make_update_services ? env.make_update_services() : std::make_shared<const EngineUpdateServices>();
  std::shared_ptr<const CommandTable> commands = page_command_table(updates);

  builder.on_page_load(page_load_callback);
  builder.setup([updates, make_remote = env.make_remote_platform](const framework::AppHandle& app) {
    // In place before the setup makes the bridge, which at once puts back a key mapping
    // that an earlier run left taken over.
    install_remote_platform(make_remote ? make_remote(app) : xiaomi_remote::Platform{});
    auto ready = setup_callback(app);
    // Tidying and the background tasks start only when the setup succeeded; a failed setup is
    // returned untouched.
    if (ready) {
      // On the main thread, where the session commands run, so it never meets a save
      // half-way.
      tidy_cloud_session_files(app);
      spawn_install_tidy(app, updates);
      spawn_frontend_ready_watchdog(app, updates);
    }
    return ready;
  });
  builder.invoke_handler(
      [commands](const framework::AppHandle& app, const framework::Invocation& inv, framework::Responder responder) {
        return dispatch(commands, app, inv, std::move(responder));
      });
  builder.on_window_event(window_event_callback);

  std::optional<framework::Context> context;
  std::string failure;
  switch (build_context_on_own_thread(env.make_context, context, failure)) {
    case ContextOutcome::ThreadFailed: std::fputs("unable to create thread with 8MiB stack\n", stderr); return 101;
    case ContextOutcome::Panicked:
      if (failure.empty()) {
        std::fputs("the generated application context panicked during creation\n", stderr);
      } else {
        std::fprintf(stderr, "the generated application context panicked during creation: %s\n", failure.c_str());
      }
      return 101;
    case ContextOutcome::Ok: break;
  }

  // The context is dereferenced only here, reached only on Ok.
  auto app = builder.build(std::move(*context), env.make_backend());
  if (!app) {
    std::fprintf(stderr, "error while running Quorvex desktop: %s\n", app.error().c_str());
    return 101;
  }
  const int code = app->run(run_event_callback);
  if (env.end_process_with_loop) {
    // _Exit runs no atexit handlers and flushes no stdio streams, so every stream is flushed by
    // hand first.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

// std::exit runs the normal process teardown; this is where a run ends when the environment does
// not ask to end with the loop, and after any start-up failure.
void run(const RunEnvironment& env) { std::exit(run_with(env)); }

std::vector<std::string> arguments_of(int argc, char** argv) {
  std::vector<std::string> out;
  // Stops at argc or at the first null entry, whichever comes first.
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace shell
