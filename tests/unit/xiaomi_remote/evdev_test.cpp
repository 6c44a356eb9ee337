// The evdev back end over a fake sysfs tree and a fake kernel whose devices are pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "xiaomi_remote/evdev/evdev_hid.hpp"
#include "xiaomi_remote/remote_bridge.hpp"

namespace xiaomi_remote::evdev {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands in for the kernel. Every opened device is the read end of a non-blocking pipe, and send()
// feeds raw input_event records into its write end. Keymap ioctls act on a per-path map that falls
// back to the standard codes.
struct FakeKernel : Kernel {
  struct Open {
    std::string path;
    int write_end;
  };
  // Records every open with its flags, even failed ones; paths listed in missing fail with ENOENT.
  int open(const std::string& path, int flags) override {
    opens.push_back({path, flags});
    if (missing.contains(path)) {
      errno = ENOENT;
      return -1;
    }
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    // paths maps fds back to device paths for ioctl and close. writers keeps one write end per
    // path, replaced if the path is opened again.
    paths[fds[0]] = path;
    writers[path] = fds[1];
    return fds[0];
  }
  // Only the two keymap requests are served. The entry's scancode is read as a 32-bit value such
  // as 0x70028, and the fd must be one this fake opened, or paths.at throws.
  int ioctl(int fd, unsigned long request, void* arg) override {
    auto* e = static_cast<input_keymap_entry*>(arg);
    std::uint32_t scan = 0;
    std::memcpy(&scan, e->scancode, sizeof scan);
    auto& map = keymaps[paths.at(fd)];
    if (request == EVIOCGKEYCODE_V2) {
      // Unset scans read as the standard code, so a fresh device reports no differences.
      e->keycode = map.contains(scan) ? map[scan] : standard(scan);
      return 0;
    }
    if (request == EVIOCSKEYCODE_V2) {
      // Recorded before any refusal, so sets counts attempts, not successes.
      sets.push_back({scan, e->keycode});
      if (refuse_sets) {
        errno = EINVAL;
        return -1;
      }
      map[scan] = e->keycode;
      return 0;
    }
    errno = ENOTTY;
    return -1;
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override { return ::read(fd, buffer, size); }
  int close(int fd) override {
    paths.erase(fd);
    return ::close(fd);
  }
  bool can_read_and_write(const std::string& path) override { return !denied.contains(path); }

  // Only the low 16 bits go to the table, so 0x70052 looks up 0x52; a scan the table has no code
  // for reads as 0.
  static std::uint32_t standard(std::uint32_t scan) { return standard_key_code(scan & 0xFFFF).value_or(0); }
  // Writes the whole batch in one write, so the reader sees the events in this order. The
  // assertion fails the test if the pipe takes fewer bytes.
  void send(const std::string& path, std::vector<input_event> events) {
    ASSERT_EQ(::write(writers.at(path), events.data(), events.size() * sizeof(input_event)),
              static_cast<ssize_t>(events.size() * sizeof(input_event)));
  }
  // Closes only the write ends; the read ends are closed by the code under test through close().
  ~FakeKernel() override {
    for (auto& [path, fd] : writers) ::close(fd);
  }

  std::vector<std::pair<std::string, int>> opens;
  // Emptied as each fd is closed, so an empty map after close means nothing was left open.
  std::map<int, std::string> paths;
  std::map<std::string, int> writers;
  std::map<std::string, std::map<std::uint32_t, std::uint32_t>> keymaps;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sets;
  std::set<std::string> denied, missing;
  bool refuse_sets = false;
};

// Builds an event with a zero timestamp.
input_event ev(unsigned short type, unsigned short code, int value) {
  input_event e{};
  e.type = type;
  e.code = code;
  e.value = value;
  return e;
}

class Evdev : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, giving each test its own sysfs root, which TearDown
    // removes.
    std::string tmpl = (fs::temp_directory_path() / "orvel-sysfs-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    // event1: another keyboard; event3: the remote's keyboard; event4: the remote's
    // consumer keys only; event12: a node whose ids cannot be read.
    node("event1", "046d", "c31c", "120013", "e080ffdf01cfffff fffffffffffffffe");
    node("event3", "2717", "32b8", "120013", "1000000000007 ff9f207ac14057ff febeffdfffefffff fffffffffffffffe");
    node("event4", "2717", "32b8", "13", "3800000000 0 0 0");
    // A device directory with no id files, which list_event_nodes has to skip.
    fs::create_directories(root / "sys/class/input/event12/device");
    // Device nodes are named under /dev/input, for example /dev/input/event3, which is the path
    // the fake kernel sees.
    hid = make_hid_system(kernel, root / "sys", "/dev/input");
  }
  void TearDown() override { fs::remove_all(root); }

  // Writes the id and capability files of a sysfs input node, each value followed by a newline.
  void node(const std::string& name, const char* vendor, const char* product, const char* ev_bits,
            const char* key_bits) {
    const auto dir = root / "sys/class/input" / name / "device";
    fs::create_directories(dir / "id");
    fs::create_directories(dir / "capabilities");
    std::ofstream(dir / "id/vendor") << vendor << "\n";
    std::ofstream(dir / "id/product") << product << "\n";
    std::ofstream(dir / "capabilities/ev") << ev_bits << "\n";
    std::ofstream(dir / "capabilities/key") << key_bits << "\n";
  }

  // Fails the test unless the back end offers exactly one service, and returns null instead of
  // crashing when it offers none.
  std::shared_ptr<HidServiceClient> the_service() {
    auto services = hid->create_event_system_client()->copy_services();
    EXPECT_TRUE(services && services->size() == 1);
    return services && !services->empty() ? services->front() : nullptr;
  }

  fs::path root;
  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  std::shared_ptr<HidSystem> hid;
};

TEST_F(Evdev, CapabilityBitmapsReadAsSysfsWritesThem) {
  // Words are hex and listed most significant first, so the last word holds bits 0 to 63. "13"
  // gives bits 0, 1 and 4, "1 0" gives bit 64, and "8000000000000000 1" gives bits 0 and 127.
  // Empty, non-hex or overlong text gives nothing.
  const std::vector<std::pair<std::string, std::vector<unsigned>>> cases = {
      {"13", {0, 1, 4}}, {"1 0", {64}}, {"8000000000000000 1", {0, 127}},
      {"", {}},          {"xyz", {}},   {"10000000000000000", {}},  // a word wider than the kernel's
  };
  for (const auto& [text, bits] : cases) EXPECT_EQ(capability_bits(text), bits) << text;
}

TEST_F(Evdev, TheKeyboardServiceIsTheRemotesEventDeviceWithKeyboardKeys) {
  // Of the four nodes only event12 is dropped. event4 is listed but not counted as a keyboard, so
  // the one service has to come from a node with the remote's ids and keyboard keys.
  const auto nodes = list_event_nodes(root / "sys", "/dev/input");
  ASSERT_EQ(nodes.size(), 3u);  // event12 has no readable ids
  EXPECT_EQ(nodes[0].name, "event1");
  EXPECT_EQ(nodes[2].name, "event4");
  EXPECT_FALSE(nodes[2].keyboard);
  auto service = the_service();
  ASSERT_TRUE(service);
  EXPECT_TRUE(RemoteBridge::isRemoteServiceClient(*service));
  // The ids, stored as hex text in sysfs, come back as numbers.
  EXPECT_EQ(service->copy_property("VendorID"), json(0x2717));
  EXPECT_EQ(service->copy_property("ProductID"), json(0x32B8));
}

TEST_F(Evdev, TheKeymapReadsAsTheEntriesThatDifferFromTheStandardCodes) {
  auto service = the_service();
  // With the kernel still on standard codes there is nothing to report.
  EXPECT_EQ(service->copy_property("UserKeyMapping"), json::array());
  auto& map = kernel->keymaps["/dev/input/event3"];
  map[0x70028] = KEY_F21;    // ok → F21
  map[0x700F1] = KEY_ENTER;  // back → ok's key
  map[0x70052] = KEY_A;      // up → a key outside the table
  // Sources and destinations are the page shifted left 32 bits plus the usage, so scan 0x70028
  // reads as 0x700000028. A key the table knows, such as F21 here, reads as its usage, while a key
  // outside the table, such as KEY_A, reads as kRawKeyCodePage plus the kernel code. The entries
  // are expected in ascending source order.
  EXPECT_EQ(
      service->copy_property("UserKeyMapping"),
      json::array(
          {{{"HIDKeyboardModifierMappingSrc", 0x700000028ull}, {"HIDKeyboardModifierMappingDst", 0x700000070ull}},
           {{"HIDKeyboardModifierMappingSrc", 0x700000052ull},
            {"HIDKeyboardModifierMappingDst", kRawKeyCodePage + KEY_A}},
           {{"HIDKeyboardModifierMappingSrc", 0x7000000F1ull}, {"HIDKeyboardModifierMappingDst", 0x700000028ull}}}));
  // What was read writes back to the same keymap.
  const auto read = *service->copy_property("UserKeyMapping");
  // Clearing the fake keymap leaves all the writing to the set_property below, so reading the same
  // array back shows that it round-trips.
  map.clear();
  ASSERT_TRUE(service->set_property("UserKeyMapping", read));
  EXPECT_EQ(service->copy_property("UserKeyMapping"), read);
}

TEST_F(Evdev, WritingAMappingSetsEveryTableKeyAndAnEmptyOneRestoresTheDevice) {
  auto service = the_service();
  // The remote's mapping sends 13 page-7 scans to F21, except 0x700F1, which goes to KEY_BACK, and
  // it reads back unchanged.
  ASSERT_TRUE(service->set_property("UserKeyMapping", RemoteBridge::remoteKeyMapping()));
  ASSERT_EQ(kernel->sets.size(), 13u);
  for (const auto& [scan, code] : kernel->sets) {
    EXPECT_EQ(scan >> 16, 7u);
    EXPECT_EQ(code, scan == 0x700F1 ? KEY_BACK : KEY_F21) << std::hex << scan;
  }
  EXPECT_EQ(service->copy_property("UserKeyMapping"), RemoteBridge::remoteKeyMapping());
  // An empty array puts the standard codes back, so the map reads empty again.
  ASSERT_TRUE(service->set_property("UserKeyMapping", json::array()));
  EXPECT_EQ(service->copy_property("UserKeyMapping"), json::array());
  EXPECT_EQ(kernel->opens.back(), (std::pair<std::string, int>{"/dev/input/event3", O_RDONLY | O_NONBLOCK}));
}

TEST_F(Evdev, MappingsItCannotExpressAreRefusedWithoutTouchingTheDevice) {
  auto service = the_service();
  // The cases, in order: not an array, an entry that is not an object, a source outside the table,
  // a source on another page, a destination the back end refuses, and an entry with no
  // destination.
  const std::vector<json> cases = {
      json::object(),
      json::array({1}),
      json::array(
          {{{"HIDKeyboardModifierMappingSrc", 0x700000004ull}, {"HIDKeyboardModifierMappingDst", 0x700000070ull}}}),
      json::array(
          {{{"HIDKeyboardModifierMappingSrc", 0xC000000E9ull}, {"HIDKeyboardModifierMappingDst", 0x700000070ull}}}),
      json::array(
          {{{"HIDKeyboardModifierMappingSrc", 0x700000028ull}, {"HIDKeyboardModifierMappingDst", 0x700000004ull}}}),
      json::array({{{"HIDKeyboardModifierMappingSrc", 0x700000028ull}}}),
  };
  for (const auto& value : cases) EXPECT_FALSE(service->set_property("UserKeyMapping", value)) << value.dump();
  // Every refusal comes before any keymap ioctl.
  EXPECT_TRUE(kernel->sets.empty());
  // An empty mapping still writes to the kernel, so a refused set makes it fail.
  kernel->refuse_sets = true;
  EXPECT_FALSE(service->set_property("UserKeyMapping", json::array()));
}

TEST_F(Evdev, ListeningNeedsReadAndWriteAccessToEveryDeviceOfTheRemote) {
  // Only the remote's nodes are checked: denying the other keyboard changes nothing, while denying
  // event4 alone is enough to fail.
  EXPECT_TRUE(hid->check_listen_access());
  kernel->denied = {"/dev/input/event1"};  // not the remote's
  EXPECT_TRUE(hid->check_listen_access());
  kernel->denied = {"/dev/input/event4"};
  EXPECT_FALSE(hid->check_listen_access());
}

TEST_F(Evdev, KeyValuesCarryTheUsageFromTheScanBeforeThem) {
  auto manager = hid->create_manager();
  // Matches the remote's ids, so opening covers event3 and event4 but not event1.
  manager->set_device_matching({{"VendorID", 0x2717}, {"ProductID", 0x32B8}});
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::int64_t>> values;
  manager->register_input_value_callback([&](bool ok, const HidValue& v) {
    EXPECT_TRUE(ok);
    values.emplace_back(v.usage_page, v.usage, v.integer_value);
  });
  manager->schedule_with_main_loop();
  ASSERT_TRUE(manager->open());
  EXPECT_EQ(kernel->writers.size(), 2u);  // both of the remote's devices, not the other keyboard
  // Each key event takes its usage from the MSC_SCAN before it: 0x70028 gives page 7, usage 0x28,
  // and 0xC00E9 gives page 0xC, usage 0xE9. The key's value becomes the integer.
  kernel->send("/dev/input/event3", {ev(EV_MSC, MSC_SCAN, 0x70028), ev(EV_KEY, KEY_F21, 1), ev(EV_SYN, 0, 0),
                                     ev(EV_KEY, KEY_F21, 2),  // a repeat carries no scan: not a value
                                     ev(EV_MSC, MSC_SCAN, 0x70028), ev(EV_KEY, KEY_F21, 0), ev(EV_SYN, 0, 0)});
  kernel->send("/dev/input/event4", {ev(EV_MSC, MSC_SCAN, 0xC00E9), ev(EV_KEY, KEY_VOLUMEUP, 1), ev(EV_SYN, 0, 0)});
  while (values.size() < 3) g_main_context_iteration(nullptr, TRUE);
  // Sorted so the check does not depend on which device is read first.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::tuple<std::uint32_t, std::uint32_t, std::int64_t>>{
                        {7, 0x28, 0}, {7, 0x28, 1}, {0xC, 0xE9, 1}}));
  manager->close();
  EXPECT_TRUE(kernel->paths.empty());
}

// The whole takeover over this back end: the remote's keys go to F21, their own usages
// reach the page, and release puts the standard codes back.
TEST_F(Evdev, TheBridgeTakesTheKeysOverAndGivesThemBack) {
  // Every thread counts as main and posted work is dropped, so all bridge work in this test runs
  // inline.
  struct Fixed : MainQueue {
    bool is_main_thread() const override { return true; }
    void post(std::function<void()>) override {}
  };
  // Static because the callback below is a captureless lambda turned into a plain function
  // pointer, which cannot hold a reference to messages.
  static std::vector<json>* seen;
  std::vector<json> messages;
  seen = &messages;
  Platform platform;
  platform.main = std::make_shared<Fixed>();
  platform.hid = hid;
  // Defaults that remember nothing, so the bridge finds no saved array.
  struct Memory : UserDefaults {
    std::optional<PropertyValue> array_for_key(std::string_view) override { return std::nullopt; }
    void set_object(std::string_view, const PropertyValue&) override {}
  };
  platform.defaults = std::make_shared<Memory>();
  RemoteBridge bridge([](const char* text) { seen->push_back(json::parse(text)); }, platform);
  // Taking the keys over writes the remote's mapping into the kernel keymap, so scan 0x70052 now
  // produces F21.
  ASSERT_TRUE(bridge.takeOverKeys());
  EXPECT_EQ(messages, (std::vector<json>{{{"kind", "keysReady"}}}));
  EXPECT_EQ(kernel->keymaps["/dev/input/event3"][0x70052], static_cast<std::uint32_t>(KEY_F21));
  // A press of that scan reaches the page as the key named up, not as F21.
  kernel->send("/dev/input/event3", {ev(EV_MSC, MSC_SCAN, 0x70052), ev(EV_KEY, KEY_F21, 1), ev(EV_SYN, 0, 0)});
  while (messages.size() < 2) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(messages.back(), (json{{"kind", "key"}, {"key", "up"}, {"pressed", true}}));
  // Releasing writes the standard codes back, so the keymap reads empty.
  bridge.releaseKeys();
  EXPECT_EQ(the_service()->copy_property("UserKeyMapping"), json::array());
}

}  // namespace
}  // namespace xiaomi_remote::evdev
