#pragma once
// What the update flows need from the update engine, the installer and the framework,
// as one value: the shipped application wires the real ones, tests their fakes.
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

struct UpdateServices {
  // nullopt: nothing newer. Error: one of the check's codes.
  std::function<base::Result<std::optional<framework::Update>>(const framework::AppHandle&)> check;
  // The verified build (the cache file that passed the checks, open, with the digest
  // it passed them with), or one of the download's codes. Emits "downloading" records.
  std::function<base::Result<desktop_updates::BuildFile>(const framework::AppHandle&, const framework::Update&,
                                                         const std::filesystem::path& cache_dir,
                                                         const std::atomic<bool>& cancel)>
      download;
  // Puts the build in place of the running installation, unless what it reads of the
  // file differs from what was verified; the error says why, for the log.
  std::function<base::Result<void>(const framework::AppHandle&, const framework::Update&,
                                   const desktop_updates::BuildFile& build)>
      install;
  // Removes what an install interrupted in an earlier run left beside the installation.
  std::function<void(const framework::AppHandle&)> tidy;
  // Ends the application along its exit path and starts the installed one.
  std::function<void(const framework::AppHandle&)> restart;
  // How long the page has after start-up to report ready before the watchdog looks for
  // an update on its own; unset, the watchdog's own kFrontendReadyWait.
  std::function<std::chrono::milliseconds(const framework::AppHandle&)> frontend_ready_wait;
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

// The engine against `environment` (the shipped one when empty), the installer over
// the install tree of the executable that is running now, and the framework's restart.
UpdateServices engine_update_services(
    std::function<desktop_updates::Environment(const framework::AppHandle&)> environment = {});

}  // namespace shell
