#pragma once
// The status-bar tray: the way back to the hidden window and the way to quit.
#include "framework/app.hpp"

namespace shell {

inline constexpr const char* kTrayId = "quorvex-tray";
inline constexpr const char* kTrayShowId = "tray-show";
inline constexpr const char* kTrayQuitId = "tray-quit";

// Builds the tray; its error fails the start-up.
base::Result<void> setup_desktop_tray(const framework::AppHandle& app);

void tray_menu_handler(const framework::AppHandle& app, const framework::MenuEvent& event);
void tray_icon_handler(const framework::AppHandle& app, const framework::TrayIconEvent& event);

}  // namespace shell
