/*
 * Connects the shell's update flows to the update engine, the installer and the framework.
 * update_cache_dir supplies the cache location, and page_progress supplies a sink that forwards
 * each progress record as a window event. shipped_update_environment builds the engine's
 * environment from the configuration's updater key and the maker's mirrors. EngineUpdateServices
 * asks its environment function for a fresh environment on every check and download. It looks up
 * the running executable's path once, at construction, and install and tidy reuse that path later.
 */
#include "shell/updates/update_services.hpp"

#include <cstdio>
#include <utility>

#include "desktop_updates/cache.hpp"
#include "desktop_updates/check.hpp"
#include "desktop_updates/download.hpp"
#include "framework/process.hpp"
#include "framework/updater/install.hpp"
#include "shell/maker_config.hpp"
#include "shell/updates/watchdog.hpp"

namespace shell {

std::optional<std::filesystem::path> update_cache_dir(const framework::AppHandle& app) {
  const auto cache = app.path().app_cache_dir();
  // With no application cache folder the result is nullopt, and check then runs without a cache
  // folder.
  if (!cache) return std::nullopt;
  return *cache / desktop_updates::kCacheDirName;
}

desktop_updates::ProgressSink page_progress(const framework::AppHandle& app) {
  // The handle is captured by copy, so the sink holds its own handle rather than a reference to
  // the caller's.
  return [app](const desktop_updates::Progress& progress) {
    app.emit(kProgressEvent, desktop_updates::to_json(progress));
  };
}

desktop_updates::Environment shipped_update_environment(const framework::Context& context) {
  desktop_updates::Environment env;
  // The configuration is read once, into the context; an absent key stays empty, which
  // every verification then refuses.
  env.updater_pubkey = framework::UpdaterConfig::from_config(context.config).pubkey;
  env.mirror_bases = {std::string(maker::kObjectStorageMirror), std::string(maker::kSiteMirror)};
  env.allow_insecure_transport = maker::kAllowInsecureTransport;
  return env;
}

std::chrono::milliseconds UpdateServices::frontend_ready_wait(const framework::AppHandle&) const {
  return kFrontendReadyWait;
}

EngineUpdateServices::EngineUpdateServices(
    std::function<desktop_updates::Environment(const framework::AppHandle&)> environment)
    : environment_(std::move(environment)), executable_(framework::current_executable()) {
  // An empty function, which is the default argument, falls back to the shipped environment,
  // rebuilt from the application's context at each call.
  if (!environment_) {
    environment_ = [](const framework::AppHandle& app) { return shipped_update_environment(app.context()); };
  }
}

base::Result<std::optional<framework::Update>> EngineUpdateServices::check(const framework::AppHandle& app) const {
  // The running package's version is the baseline that check compares releases against.
  return desktop_updates::check(environment_(app), app.package_info().version, update_cache_dir(app));
}

base::Result<desktop_updates::BuildFile> EngineUpdateServices::download(const framework::AppHandle& app,
                                                                        const framework::Update& update,
                                                                        const std::filesystem::path& cache_dir,
                                                                        const std::atomic<bool>& cancel) const {
  return desktop_updates::download_release(environment_(app), update, cache_dir, cancel, page_progress(app));
}

// When the executable lookup failed at construction, its error is returned and no installer call
// is made.
base::Result<void> EngineUpdateServices::install(const framework::AppHandle&, const framework::Update&,
                                                 const desktop_updates::BuildFile& build) const {
  // The digest the build was verified with: the install refuses bytes that differ from it.
  auto installed = executable_ ? framework::install_release_archive(framework::ReleaseArchive(build.fd.get()),
                                                                    build.sha256, *executable_)
                               : base::Result<void>(base::err(executable_.error()));
  // The page and the shell log get only the code; the reason goes to standard error.
  if (!installed) std::fprintf(stderr, "updater: install failed: %s\n", installed.error().c_str());
  return installed;
}

void EngineUpdateServices::tidy(const framework::AppHandle&) const {
  // Without a known executable path there is no install tree to tidy, so the call does nothing.
  if (executable_) framework::remove_install_leftovers(*executable_);
}

void EngineUpdateServices::restart(const framework::AppHandle& app) const { app.restart(); }

}  // namespace shell
