/*
 * Implements the HID interfaces on Linux evdev. Discovery scans class/input under the given sysfs
 * root for event nodes with their vendor, product and a keyboard-like capability set. Key
 * remapping goes through the kernel's keymap ioctls, and input is read from non-blocking device
 * nodes watched by the GLib main loop. EvdevHidSystem is the factory: EvdevEventSystem and
 * EvdevService expose the remote's keyboard nodes and their key mapping as properties, and
 * EvdevManager delivers each key event paired with the scan code sent just before it. All device
 * access goes through the injected Kernel.
 */
#include "xiaomi_remote/evdev/evdev_hid.hpp"

#include <fcntl.h>
#include <linux/input.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include <glib-unix.h>
#include <glib.h>

#include "xiaomi_remote/remote_bridge.hpp"

namespace xiaomi_remote::evdev {

namespace {

// The page sits in the high 32 bits and the usage in the low ones, the form UserKeyMapping entries
// use: usage 0x28 becomes (7 << 32) + 0x28.
constexpr std::uint64_t kPage7 = std::uint64_t{7} << 32;
constexpr std::uint32_t kKeyboardPageScan = 7u << 16;  // how the kernel's HID layer numbers scan codes

// Built once on first use; set_property starts from this table, so every key it lists is rewritten
// on each set.
const std::map<std::uint32_t, std::uint32_t>& standard_codes() {
  static const std::map<std::uint32_t, std::uint32_t> codes = {
      {0x28, KEY_ENTER}, {0x35, KEY_GRAVE},    {0x3E, KEY_F5},         {0x4A, KEY_HOME},    {0x4F, KEY_RIGHT},
      {0x50, KEY_LEFT},  {0x51, KEY_DOWN},     {0x52, KEY_UP},         {0x65, KEY_COMPOSE}, {0x66, KEY_POWER},
      {0x70, KEY_F21},   {0x80, KEY_VOLUMEUP}, {0x81, KEY_VOLUMEDOWN}, {0xF1, KEY_BACK},
  };
  return codes;
}

// Linear reverse lookup, in ascending usage order, so the smallest usage with that code wins.
std::optional<std::uint32_t> usage_of_code(std::uint32_t code) {
  for (const auto& [usage, c] : standard_codes()) {
    if (c == code) return usage;
  }
  return std::nullopt;
}

// Only the first line is returned, without its newline; an existing empty file yields an empty
// string, not nullopt.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  return text;
}

std::optional<std::uint32_t> read_hex(const std::filesystem::path& path) {
  auto text = read_text(path);
  // At most eight hex digits keeps the value within 32 bits; there is no 0x prefix, so "1a2b"
  // gives 0x1a2b and "0x1a" is refused.
  if (!text || text->empty() || text->size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : *text) {
    int digit = g_ascii_xdigit_value(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

bool has_bit(const std::vector<unsigned>& bits, unsigned bit) {
  return std::find(bits.begin(), bits.end(), bit) != bits.end();
}

// Addresses the entry by scan code, not by index (flags 0); the scan code fills the first four
// bytes of scancode in host byte order. The get ioctl overwrites keycode, so the default of 0 only
// matters for sets.
input_keymap_entry keymap_entry(std::uint32_t usage, std::uint32_t keycode = 0) {
  input_keymap_entry e{};
  e.flags = 0;
  e.len = sizeof(std::uint32_t);
  e.keycode = keycode;
  const std::uint32_t scan = kKeyboardPageScan | usage;
  std::memcpy(e.scancode, &scan, sizeof scan);
  return e;
}

// An open device node, closed with its owner.
class Node {
 public:
  // Opens at construction; a failed open leaves a negative descriptor, which operator bool reports
  // and the destructor skips.
  Node(std::shared_ptr<Kernel> kernel, const std::filesystem::path& path, int flags)
      : kernel_(std::move(kernel)), fd_(kernel_->open(path.string(), flags)) {}
  ~Node() {
    if (fd_ >= 0) kernel_->close(fd_);
  }
  // Not copyable, so a descriptor is never closed twice.
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  std::shared_ptr<Kernel> kernel_;
  int fd_;
};

class EvdevService final : public HidServiceClient {
 public:
  EvdevService(std::shared_ptr<Kernel> kernel, EventNode node) : kernel_(std::move(kernel)), node_(std::move(node)) {}

  // Answers from the node found at discovery, except UserKeyMapping, which is read from the kernel
  // on each request.
  std::optional<PropertyValue> copy_property(std::string_view key) const override {
    if (key == "VendorID") return PropertyValue(node_.vendor);
    if (key == "ProductID") return PropertyValue(node_.product);
    if (key == "PrimaryUsagePage") return PropertyValue(node_.keyboard ? 1 : 0);
    if (key == "PrimaryUsage") return PropertyValue(node_.keyboard ? 6 : 0);
    if (key == "UserKeyMapping") return read_mapping();
    return std::nullopt;
  }

  bool set_property(std::string_view key, const PropertyValue& value) override {
    if (key != "UserKeyMapping" || !value.is_array()) return false;
    // Starting from the defaults means every key not named in the new mapping goes back to its
    // default code.
    std::map<std::uint32_t, std::uint32_t> targets = standard_codes();
    targets.erase(0x70);  // F21 is a destination, not a key of the remote
    for (const auto& entry : value) {
      const auto src = number(entry, "HIDKeyboardModifierMappingSrc");
      const auto dst = number(entry, "HIDKeyboardModifierMappingDst");
      // Each source must be a page-7 usage that is one of the table's keys; any bad entry rejects
      // the whole mapping before anything is written.
      if (!src || !dst || (*src >> 32) != 7 || !targets.contains(static_cast<std::uint32_t>(*src))) return false;
      std::optional<std::uint32_t> code;
      // A destination is either a page-7 usage from the table, translated to its key code (e.g. (7
      // << 32) + 0x4F gives KEY_RIGHT), or a raw key code in the low 32 bits under
      // kRawKeyCodePage.
      if ((*dst >> 32) == 7) code = standard_key_code(static_cast<std::uint32_t>(*dst));
      if ((*dst & ~0xFFFFFFFFull) == kRawKeyCodePage) code = static_cast<std::uint32_t>(*dst);
      if (!code) return false;
      targets[static_cast<std::uint32_t>(*src)] = *code;
    }
    // The node is opened only after the whole mapping is validated; a failed open writes nothing.
    Node node(kernel_, node_.device, O_RDWR | O_NONBLOCK);
    if (!node) return false;
    bool ok = true;
    for (const auto& [usage, code] : targets) {
      auto e = keymap_entry(usage, code);
      // The ioctl comes first in the &&, so one failure never skips the later writes; the result
      // is false if any of them failed.
      ok = kernel_->ioctl(node.fd(), EVIOCSKEYCODE_V2, &e) == 0 && ok;
    }
    return ok;
  }

 private:
  // Negative values are refused before the unsigned read; missing or non-integer keys give
  // nullopt.
  static std::optional<std::uint64_t> number(const PropertyValue& entry, const char* key) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
    return it->get<std::uint64_t>();
  }

  // Lists only keys whose current code differs from the default, so an untouched keymap reads as
  // an empty array; any failed ioctl makes the whole read nullopt.
  std::optional<PropertyValue> read_mapping() const {
    Node node(kernel_, node_.device, O_RDONLY | O_NONBLOCK);
    if (!node) return std::nullopt;
    PropertyValue entries = PropertyValue::array();
    for (const auto& [usage, standard] : keyNames()) {
      auto e = keymap_entry(usage);
      if (kernel_->ioctl(node.fd(), EVIOCGKEYCODE_V2, &e) != 0) return std::nullopt;
      if (e.keycode == standard_codes().at(usage)) continue;
      const auto to = usage_of_code(e.keycode);
      entries.push_back({{"HIDKeyboardModifierMappingSrc", kPage7 + usage},
                         {"HIDKeyboardModifierMappingDst", to ? kPage7 + *to : kRawKeyCodePage + e.keycode}});
    }
    return entries;
  }

  std::shared_ptr<Kernel> kernel_;
  EventNode node_;
};

class EvdevEventSystem final : public HidEventSystemClient {
 public:
  EvdevEventSystem(std::shared_ptr<Kernel> kernel, std::filesystem::path sysfs, std::filesystem::path dev)
      : kernel_(std::move(kernel)), sysfs_(std::move(sysfs)), dev_(std::move(dev)) {}
  // Keeps nodes with the remote's vendor and product ids that look like keyboards; an empty list
  // is returned rather than nullopt.
  std::optional<std::vector<std::shared_ptr<HidServiceClient>>> copy_services() override {
    std::vector<std::shared_ptr<HidServiceClient>> services;
    for (auto& node : list_event_nodes(sysfs_, dev_)) {
      if (node.vendor == kRemoteVendorId && node.product == kRemoteProductId && node.keyboard) {
        services.push_back(std::make_shared<EvdevService>(kernel_, std::move(node)));
      }
    }
    return services;
  }

 private:
  std::shared_ptr<Kernel> kernel_;
  std::filesystem::path sysfs_, dev_;
};

// Reads key values from every event device of the matched vendor and product on the
// main loop. The kernel's HID layer sends the usage as MSC_SCAN just before the key
// event it belongs to.
class EvdevManager final : public HidManager {
 public:
  EvdevManager(std::shared_ptr<Kernel> kernel, std::filesystem::path sysfs, std::filesystem::path dev)
      : kernel_(std::move(kernel)), sysfs_(std::move(sysfs)), dev_(std::move(dev)) {}
  ~EvdevManager() override { close(); }

  // Missing keys leave 0; open compares nodes against these values, so the matching has to be set
  // before open.
  void set_device_matching(const PropertyValue& matching) override {
    vendor_ = matching.value("VendorID", 0u);
    product_ = matching.value("ProductID", 0u);
  }
  void register_input_value_callback(HidInputValueCallback callback) override { callback_ = std::move(callback); }
  // Devices opened later are watched as well, because open checks scheduled_.
  void schedule_with_main_loop() override {
    scheduled_ = true;
    for (auto& d : devices_) watch(*d);
  }
  void unschedule_from_main_loop() override {
    scheduled_ = false;
    for (auto& d : devices_) unwatch(*d);
  }
  // Returns true only if at least one matching node could be opened; nodes that fail to open are
  // skipped.
  bool open() override {
    close();  // a second open starts from no devices
    for (const auto& node : list_event_nodes(sysfs_, dev_)) {
      if (node.vendor != vendor_ || node.product != product_) continue;
      auto d = std::make_unique<Device>();
      d->node = std::make_unique<Node>(kernel_, node.device, O_RDONLY | O_NONBLOCK);
      if (!*d->node) continue;
      d->owner = this;
      devices_.push_back(std::move(d));
      if (scheduled_) watch(*devices_.back());
    }
    return !devices_.empty();
  }
  void close() override {
    // Bumping the generation lets a read loop still inside a callback see that its Device has been
    // freed.
    ++generation_;
    for (auto& d : devices_) unwatch(*d);
    devices_.clear();
  }

 private:
  // Held by unique_ptr so the address handed to the GLib watch stays valid while devices_ grows.
  struct Device {
    std::unique_ptr<Node> node;
    guint source = 0;
    std::optional<std::uint32_t> scan;  // the usage announced for the next key event
    EvdevManager* owner = nullptr;
  };

  void watch(Device& d) {
    // A source id of 0 means unwatched, so each device gets at most one watch.
    if (d.source != 0) return;
    d.source = g_unix_fd_add(
        d.node->fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* device = static_cast<Device*>(data);
          // Returning G_SOURCE_REMOVE ends the watch; when the node is gone, drain has already
          // cleared source, so unwatch will not remove it a second time.
          return device->owner->drain(*device) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &d);
  }
  static void unwatch(Device& d) {
    if (d.source != 0) g_source_remove(d.source);
    d.source = 0;
  }

  // False when the device is gone: its watch ends.
  bool drain(Device& d) {
    // Reads up to 32 events per call and loops until the non-blocking node reports EAGAIN, so one
    // wakeup empties the queue.
    std::array<input_event, 32> events{};
    for (;;) {
      const ssize_t n = kernel_->read(d.node->fd(), events.data(), sizeof events);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      // End of file or any other error means the node is gone; source is cleared because GLib
      // drops the watch on the false return.
      if (n <= 0) {
        d.source = 0;
        return false;
      }
      const auto count = static_cast<std::size_t>(n) / sizeof(input_event);
      for (std::size_t i = 0; i < count; ++i) {
        // The callback may have closed this manager, or ended it: touch nothing then.
        if (!handle(d, events[i])) return false;
      }
    }
  }

  // MSC_SCAN stores the pending usage, the next EV_KEY consumes it, and EV_SYN clears any
  // leftover, so a key event without its own scan in the same report is ignored.
  bool handle(Device& d, const input_event& e) {
    if (e.type == EV_MSC && e.code == MSC_SCAN) {
      d.scan = static_cast<std::uint32_t>(e.value);
    } else if (e.type == EV_SYN) {
      d.scan.reset();
    } else if (e.type == EV_KEY && d.scan && callback_) {
      // The scan code splits into page (high 16 bits) and usage (low 16), the packing
      // kKeyboardPageScan uses: 0x70028 gives page 7, usage 0x28. e.value is the key state the
      // kernel reports.
      const HidValue value{*d.scan >> 16, *d.scan & 0xFFFF, e.value};
      d.scan.reset();
      // alive_ expires when this manager is destroyed, and generation_ changes on close; either
      // way d may be freed, so false tells drain to stop touching it.
      const std::weak_ptr<int> alive = alive_;
      const auto generation = generation_;
      auto callback = callback_;  // the callback may unregister itself
      callback(true, value);
      return !alive.expired() && generation == generation_;
    }
    return true;
  }

  std::shared_ptr<Kernel> kernel_;
  std::filesystem::path sysfs_, dev_;
  std::uint32_t vendor_ = 0, product_ = 0;
  HidInputValueCallback callback_;
  bool scheduled_ = false;
  std::vector<std::unique_ptr<Device>> devices_;
  unsigned generation_ = 0;  // counts closes, so a read loop knows its device is gone
  // Only its weak pointers matter: their expiry tells handle that the manager is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class EvdevHidSystem final : public HidSystem {
 public:
  EvdevHidSystem(std::shared_ptr<Kernel> kernel, std::filesystem::path sysfs, std::filesystem::path dev)
      : kernel_(std::move(kernel)), sysfs_(std::move(sysfs)), dev_(std::move(dev)) {}
  std::unique_ptr<HidEventSystemClient> create_event_system_client() override {
    return std::make_unique<EvdevEventSystem>(kernel_, sysfs_, dev_);
  }
  std::unique_ptr<HidManager> create_manager() override {
    return std::make_unique<EvdevManager>(kernel_, sysfs_, dev_);
  }
  // True when every node of the remote can be both read and written, and also when no such node
  // exists.
  bool check_listen_access() override {
    for (const auto& node : list_event_nodes(sysfs_, dev_)) {
      if (node.vendor != kRemoteVendorId || node.product != kRemoteProductId) continue;
      if (!kernel_->can_read_and_write(node.device.string())) return false;
    }
    return true;
  }
  // Access to device nodes is granted by the system's configuration (a udev rule), not
  // asked for at run time.
  void request_listen_access() override {}

 private:
  std::shared_ptr<Kernel> kernel_;
  std::filesystem::path sysfs_, dev_;
};

}  // namespace

std::optional<std::uint32_t> standard_key_code(std::uint32_t usage) {
  auto it = standard_codes().find(usage);
  if (it == standard_codes().end()) return std::nullopt;
  return it->second;
}

// Parses a sysfs capability bitmap of space-separated hex words the width of unsigned long, most
// significant first: on 64-bit, "1 3" gives bits 0, 1 and 64. An over-long word or a non-hex
// character empties the whole result.
std::vector<unsigned> capability_bits(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<unsigned> bits;
  constexpr unsigned kWordBits = sizeof(unsigned long) * 8;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[words.size() - 1 - i];  // the last word holds the lowest bits
    if (w.size() > kWordBits / 4) return {};
    unsigned long value = 0;
    for (char c : w) {
      const int digit = g_ascii_xdigit_value(c);
      if (digit < 0) return {};
      value = value * 16 + static_cast<unsigned long>(digit);
    }
    for (unsigned b = 0; b < kWordBits; ++b) {
      if (value & (1ul << b)) bits.push_back(static_cast<unsigned>(i * kWordBits + b));
    }
  }
  return bits;
}

// Returns the eventN entries sorted by N as a number, so event10 follows event9. Names with no
// digits or more than five are skipped, as are entries without readable id files, and a missing
// directory gives an empty list through ec.
std::vector<EventNode> list_event_nodes(const std::filesystem::path& sysfs, const std::filesystem::path& dev) {
  std::vector<std::pair<unsigned, EventNode>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sysfs / "class" / "input", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("event", 0) != 0 || name.size() == 5 || name.size() > 10) continue;
    if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto device = entry.path() / "device";
    auto vendor = read_hex(device / "id" / "vendor");
    auto product = read_hex(device / "id" / "product");
    if (!vendor || !product) continue;
    const auto ev = capability_bits(read_text(device / "capabilities" / "ev").value_or(""));
    const auto keys = capability_bits(read_text(device / "capabilities" / "key").value_or(""));
    // A node counts as a keyboard if it reports key events and has Enter or at least one arrow
    // key.
    const bool keyboard =
        has_bit(ev, EV_KEY) && (has_bit(keys, KEY_ENTER) || has_bit(keys, KEY_UP) || has_bit(keys, KEY_DOWN) ||
                                has_bit(keys, KEY_LEFT) || has_bit(keys, KEY_RIGHT));
    found.push_back(
        {static_cast<unsigned>(std::stoul(name.substr(5))), EventNode{name, dev / name, *vendor, *product, keyboard}});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EventNode> nodes;
  nodes.reserve(found.size());
  for (auto& [n, node] : found) nodes.push_back(std::move(node));
  return nodes;
}

// Each object made by the system shares the same Kernel and root paths.
std::shared_ptr<HidSystem> make_hid_system(std::shared_ptr<Kernel> kernel, std::filesystem::path sysfs,
                                           std::filesystem::path dev) {
  return std::make_shared<EvdevHidSystem>(std::move(kernel), std::move(sysfs), std::move(dev));
}

}  // namespace xiaomi_remote::evdev
