#include "shell/app/tray_menu.hpp"

#include <string_view>

#include "shell/app/lifecycle.hpp"
#include "shell/app/states.hpp"

namespace shell {

base::Result<void> setup_desktop_tray(const framework::AppHandle& app) {
  framework::TrayOptions options;
  options.id = kTrayId;
  options.tooltip = "Orvel";
  options.menu = {{kTrayShowId, "显示 Orvel", true}, {kTrayQuitId, "退出 Orvel", true}};
  // A left click shows the window; the menu opens by the secondary click.
  options.show_menu_on_left_click = false;
  options.icon_as_template = false;
  options.on_menu_event = tray_menu_handler;
  options.on_icon_event = tray_icon_handler;
  const auto icon = app.default_window_icon();
  if (icon.width > 0 && icon.height > 0 && !icon.rgba.empty()) {
    options.icon = framework::TrayImage{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  }
  return app.create_tray(std::move(options));
}

void tray_menu_handler(const framework::AppHandle& app, const framework::MenuEvent& event) {
  if (event.id == kTrayShowId) {
    show_main_window(app);
  } else if (event.id == kTrayQuitId) {
    // Set before the exit is asked for, so that the close the exit causes is not hidden.
    app.state<DesktopLifecycleState>().quitting.store(true, std::memory_order_seq_cst);
    app.exit(0);
  }
}

void tray_icon_handler(const framework::AppHandle& app, const framework::TrayIconEvent& event) {
  using E = framework::TrayIconEvent;
  if (event.button != E::Button::Left) return;
  if ((event.kind == E::Kind::Click && event.state == E::ButtonState::Up) || event.kind == E::Kind::DoubleClick) {
    show_main_window(app);
  }
}

}  // namespace shell
