#include "shell/updates/update_services.hpp"

#include <cstdio>

#include "desktop_updates/check.hpp"
#include "desktop_updates/download.hpp"
#include "desktop_updates/production_environment.hpp"
#include "framework/process.hpp"
#include "framework/updater/install.hpp"
#include "shell/maker_config.hpp"

namespace shell {

desktop_updates::Environment shipped_update_environment(const framework::AppHandle& app) {
  desktop_updates::MakerValues maker;
  maker.object_storage_mirror = maker::kObjectStorageMirror;
  maker.site_mirror = maker::kSiteMirror;
  maker.allow_insecure_transport = maker::kAllowInsecureTransport;
  return desktop_updates::production_environment(app.context(), maker);
}

UpdateServices engine_update_services(
    std::function<desktop_updates::Environment(const framework::AppHandle&)> environment) {
  UpdateServices s;
  s.environment = environment ? std::move(environment) : shipped_update_environment;
  // Named now: once a new tree has been swapped in, the running executable's own
  // name points at the old tree on its way out.
  auto executable = framework::current_executable();
  s.check = [env = s.environment](const framework::AppHandle& app) { return desktop_updates::check(app, env(app)); };
  s.download = [env = s.environment](const framework::AppHandle& app, const framework::Update& update,
                                     const std::filesystem::path& cache_dir, const std::atomic<bool>& cancel) {
    return desktop_updates::download_release(app, env(app), update, cache_dir, cancel);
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
