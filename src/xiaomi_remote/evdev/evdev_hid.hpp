#pragma once
// The remote's keyboard on Linux input devices. Its keyboard service is the event device
// of the remote's vendor and product that has keyboard keys; "UserKeyMapping" is the
// device's kernel keymap read and written with HID usages as scan codes; listening
// needs read and write access to the device nodes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xiaomi_remote/evdev/kernel.hpp"
#include "xiaomi_remote/hid.hpp"

namespace xiaomi_remote::evdev {

// A key code with no usage of its own in the key table is written as this page plus the
// kernel key code, so that another program's mapping reads back and restores exactly.
inline constexpr std::uint64_t kRawKeyCodePage = 0xFFFFull << 32;

struct EventNode {
  std::string name;              // "event3"
  std::filesystem::path device;  // /dev/input/event3
  std::uint32_t vendor = 0;
  std::uint32_t product = 0;
  bool keyboard = false;
};

// Event devices as sysfs lists them, in name order; unreadable ones are left out.
std::vector<EventNode> list_event_nodes(const std::filesystem::path& sysfs, const std::filesystem::path& dev);

// Parses a sysfs capability bitmap ("120013" or "ffff 0 fffe..."): the bit numbers set.
std::vector<unsigned> capability_bits(const std::string& text);

// The standard key code the kernel gives a keyboard-page usage of the key table (and F21).
std::optional<std::uint32_t> standard_key_code(std::uint32_t usage);

std::shared_ptr<HidSystem> make_hid_system(std::shared_ptr<Kernel> kernel, std::filesystem::path sysfs = "/sys",
                                           std::filesystem::path dev = "/dev/input");

}  // namespace xiaomi_remote::evdev
