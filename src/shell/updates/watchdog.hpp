#pragma once
// The frontend-ready watchdog: when the page has not reported ready some time after
// start-up (45 s in the shipped application), the shell checks for a newer release
// and installs it unattended, then restarts. It runs once per application, answers
// nobody and leaves one shell log line per outcome. It stands back silently when an
// update flow is already running.
#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "framework/app.hpp"
#include "shell/updates/update_services.hpp"

namespace shell {

inline constexpr std::string_view kWatchdogNotReady =
    "frontend never reported ready; checking for an update from the desktop side";
inline constexpr std::string_view kWatchdogCheckFailed = "update check failed: ";
inline constexpr std::string_view kWatchdogNothingNewer = "no newer version available; the window stays as it is";
inline constexpr std::string_view kWatchdogInstalling = "installing ";
inline constexpr std::string_view kWatchdogUnattended = " unattended";
inline constexpr std::string_view kWatchdogFailed = "unattended update failed: ";

// Managed state: whether the application's watchdog has been started.
struct FrontendReadyWatchdog {
  std::atomic<bool> spawned{false};
};

// What follows the wait: the ready check and, when the page is not ready, the flow.
void frontend_ready_watchdog(const framework::AppHandle& app, const UpdateServices& services);

// How long the page has after start-up to report ready in the shipped application.
inline constexpr std::chrono::milliseconds kFrontendReadyWait{45'000};

// Starts the watchdog on the runtime, once per application (FrontendReadyWatchdog);
// later calls do nothing. The wait (the services' frontend_ready_wait, kFrontendReadyWait
// unless they say otherwise) is measured from this call.
void spawn_frontend_ready_watchdog(const framework::AppHandle& app, std::shared_ptr<const UpdateServices> services);

}  // namespace shell
