#pragma once
// What the update flows need from the update engine, the installer and the framework,
// as one interface: the shipped application hands the real ones, tests their fakes.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "desktop_updates/environment.hpp"
#include "desktop_updates/progress.hpp"
#include "desktop_updates/release_file.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/updater/updater.hpp"

namespace shell {

inline constexpr std::string_view kProgressEvent = "desktop-update-progress";

class UpdateServices {
 public:
  virtual ~UpdateServices() = default;
  // nullopt: nothing newer. Error: one of the check's codes.
  virtual base::Result<std::optional<framework::Update>> check(const framework::AppHandle& app) const = 0;
  // The verified build (the cache file that passed the checks, open, with the digest
  // it passed them with), or one of the download's codes. Emits "downloading" records.
  virtual base::Result<desktop_updates::BuildFile> download(const framework::AppHandle& app,
                                                            const framework::Update& update,
                                                            const std::filesystem::path& cache_dir,
                                                            const std::atomic<bool>& cancel) const = 0;
  // Puts the build in place of the running installation, unless what it reads of the
  // file differs from what was verified; the error says why, for the log.
  virtual base::Result<void> install(const framework::AppHandle& app, const framework::Update& update,
                                     const desktop_updates::BuildFile& build) const = 0;
  // Removes what an install interrupted in an earlier run left beside the installation.
  virtual void tidy(const framework::AppHandle& app) const = 0;
  // Ends the application along its exit path and starts the installed one.
  virtual void restart(const framework::AppHandle& app) const = 0;
  // How long the page has after start-up to report ready before the watchdog looks for
  // an update on its own; unless overridden, the watchdog's own kFrontendReadyWait.
  virtual std::chrono::milliseconds frontend_ready_wait(const framework::AppHandle& app) const;
};

// The update cache folder of the application: its cache folder joined with "updates";
// nullopt when the application has no cache folder.
std::optional<std::filesystem::path> update_cache_dir(const framework::AppHandle& app);

// Sends each progress record to every window of the application as
// "desktop-update-progress".
desktop_updates::ProgressSink page_progress(const framework::AppHandle& app);

// The engine's environment for the shipped application: the updater key of its
// configuration and the maker's mirrors.
desktop_updates::Environment shipped_update_environment(const framework::Context& context);

// The shipped services: the engine against `environment` (the shipped one when empty),
// the installer over the install tree of the executable that is running now, and the
// framework's restart.
class EngineUpdateServices : public UpdateServices {
 public:
  explicit EngineUpdateServices(
      std::function<desktop_updates::Environment(const framework::AppHandle&)> environment = {});

  base::Result<std::optional<framework::Update>> check(const framework::AppHandle& app) const override;
  base::Result<desktop_updates::BuildFile> download(const framework::AppHandle& app, const framework::Update& update,
                                                    const std::filesystem::path& cache_dir,
                                                    const std::atomic<bool>& cancel) const override;
  base::Result<void> install(const framework::AppHandle& app, const framework::Update& update,
                             const desktop_updates::BuildFile& build) const override;
  void tidy(const framework::AppHandle& app) const override;
  void restart(const framework::AppHandle& app) const override;

 private:
  std::function<desktop_updates::Environment(const framework::AppHandle&)> environment_;
  // Named as the services are made: once a new tree has been swapped in, the running
  // executable's own name points at the old tree on its way out.
  base::Result<std::filesystem::path> executable_;
};

}  // namespace shell
