#pragma once
// A status-bar tray item with a menu. The framework keeps a created tray registered
// for the rest of the run; nobody holds a handle to it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace framework {

class AppHandle;

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

// A chosen menu item, by its id.
struct MenuEvent {
  std::string id;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  enum class Button { Left, Right, Middle } button = Button::Left;
  enum class ButtonState { Up, Down } state = ButtonState::Up;
};

// An image in its own colours: rows top to bottom, RGBA with straight alpha.
struct TrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::string title;  // text beside the icon; empty for none
  std::vector<TrayMenuItem> menu;
  bool show_menu_on_left_click = true;
  bool icon_as_template = false;  // let the system recolour the image
  std::optional<TrayImage> icon;
  // Both run on the main thread.
  std::function<void(const AppHandle&, const MenuEvent&)> on_menu_event;
  std::function<void(const AppHandle&, const TrayIconEvent&)> on_icon_event;
};

}  // namespace framework
