#include "shell/updates/update_services.hpp"

#include <cstdio>

#include "desktop_updates/cache.hpp"
#include "desktop_updates/check.hpp"
#include "desktop_updates/download.hpp"
#include "framework/process.hpp"
#include "framework/updater/install.hpp"
#include "shell/maker_config.hpp"

namespace shell {

std::optional<std::filesystem::path> update_cache_dir(const framework::AppHandle& app) {
  const auto cache = app.path().app_cache_dir();
  if (!cache) return std::nullopt;
  return *cache / desktop_updates::kCacheDirName;
}

desktop_updates::ProgressSink page_progress(const framework::AppHandle& app) {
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

UpdateServices engine_update_services(
    std::function<desktop_updates::Environment(const framework::AppHandle&)> environment) {
  if (!environment) {
    environment = [](const framework::AppHandle& app) { return shipped_update_environment(app.context()); };
  }
  UpdateServices s;
  // Named now: once a new tree has been swapped in, the running executable's own
  // name points at the old tree on its way out.
  auto executable = framework::current_executable();
  s.check = [environment](const framework::AppHandle& app) {
    return desktop_updates::check(environment(app), app.package_info().version, update_cache_dir(app));
  };
  s.download = [environment](const framework::AppHandle& app, const framework::Update& update,
                             const std::filesystem::path& cache_dir, const std::atomic<bool>& cancel) {
    return desktop_updates::download_release(environment(app), update, cache_dir, cancel, page_progress(app));
  };
  s.install = [executable](const framework::AppHandle&, const framework::Update&,
                           const desktop_updates::BuildFile& build) -> base::Result<void> {
    // The digest the build was verified with: the install refuses bytes that differ from it.
    auto installed = executable ? framework::install_release_archive(framework::ReleaseArchive(build.fd.get()),
                                                                     build.sha256, *executable)
                                : base::Result<void>(base::err(executable.error()));
    // The page and the shell log get only the code; the reason goes to standard error.
    if (!installed) std::fprintf(stderr, "updater: install failed: %s\n", installed.error().c_str());
    return installed;
  };
  s.tidy = [executable](const framework::AppHandle&) {
    if (executable) framework::remove_install_leftovers(*executable);
  };
  s.restart = [](const framework::AppHandle& app) { app.restart(); };
  return s;
}

}  // namespace shell
