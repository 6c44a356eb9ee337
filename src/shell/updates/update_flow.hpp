#pragma once
// Self-update as the page drives it: checking, installing with the version the page
// showed, cancelling, and the one install sequence that the page's install and the
// unattended flow share.
//
// One flow at a time: a flow owns DesktopUpdateState.busy through its UpdateFlowClaim.
// DesktopInstallGate is held only around the install itself, never across the download.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/json.hpp"
#include "framework/updater/datetime.hpp"
#include "framework/updater/updater.hpp"
#include "shell/app/states.hpp"
#include "shell/updates/update_services.hpp"

namespace shell {

inline constexpr std::string_view kUpdateAlreadyRunning = "desktop_update_already_running";
inline constexpr std::string_view kUpdateNotAvailable = "desktop_update_not_available";
inline constexpr std::string_view kUpdateVersionChanged = "desktop_update_version_changed";
inline constexpr std::string_view kUpdateInstallFailed = "desktop_update_install_failed";

// A flow's hold on DesktopUpdateState.busy, the only way a flow takes or clears it. It
// is taken by an atomic exchange, which leaves a flag that another flow holds alone, and
// clears cancel_requested for the new flow (a request is never cleared when a flow
// ends). Busy is given back when the claim ends, so a flow that fails, or throws, never
// leaves it set; a flow ends its claim before it reports a failure, so that whoever
// hears of the failure may start again at once. After a successful install the flow
// keeps busy set until the process restarts.
class UpdateFlowClaim {
 public:
  // nullopt while another flow holds busy.
  static std::optional<UpdateFlowClaim> take(DesktopUpdateState& state);

  UpdateFlowClaim(UpdateFlowClaim&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  UpdateFlowClaim(const UpdateFlowClaim&) = delete;
  UpdateFlowClaim& operator=(const UpdateFlowClaim&) = delete;
  UpdateFlowClaim& operator=(UpdateFlowClaim&&) = delete;
  ~UpdateFlowClaim();

  // The install succeeded and the application restarts: busy stays set.
  void keep_after_install() { state_ = nullptr; }

 private:
  explicit UpdateFlowClaim(DesktopUpdateState& state) : state_(&state) {}
  DesktopUpdateState* state_;
};

// "2025-06-01 8:05:09.25 +08:00:00": date with a year of at least four digits, the
// hour without a leading zero, nanoseconds without trailing zeros (at least one
// digit), the offset signed with hours, minutes and seconds.
std::string pub_date_text(const framework::OffsetDateTime& time);

// {currentVersion, available, version, notes, pubDate} in this order, nulls included.
framework::OrderedJson desktop_update_check(const std::string& current_version,
                                            const std::optional<framework::Update>& found);

// Succeeds only when `expected` is not blank (Unicode white space) and, untrimmed,
// equals `found` byte for byte; otherwise "desktop_update_version_changed".
base::Result<void> ensure_expected_update_version(std::string_view expected, std::string_view found);

// Downloads the found release and installs it while holding the gate. Leaves `busy`
// to its caller's claim. Success means the new build is in place.
base::Result<void> install_release(const framework::AppHandle& app, const UpdateServices& services,
                                   const framework::Update& update, DesktopUpdateState& state,
                                   DesktopInstallGate& gate);

// The three commands' bodies. Success of the install means the application is
// restarting and the call stays unanswered.
base::Result<framework::OrderedJson> check_desktop_update(const framework::AppHandle& app,
                                                          const UpdateServices& services);
base::Result<void> install_desktop_update(const framework::AppHandle& app, const UpdateServices& services,
                                          const std::string& expected_version, DesktopUpdateState& state,
                                          DesktopInstallGate& gate);
framework::Json cancel_desktop_update(DesktopUpdateState& state);

// Removes what an install interrupted in an earlier run left beside the installation:
// on the blocking pool, holding the install gate so that it never meets an install.
void spawn_install_tidy(const framework::AppHandle& app, std::shared_ptr<const UpdateServices> services);

}  // namespace shell
