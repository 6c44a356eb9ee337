/*
 * Test doubles for every seam the bridge uses: central and peripheral, HID services and managers,
 * user defaults and the main queue. Each fake records the calls it receives in public vectors or
 * counters and answers with whatever the test stored in public fields. None of them calls back on
 * its own, so tests set a fake's state and then call the bridge's delegate method by hand.
 * FakeHidSystem ties the HID fakes together: its event-system clients read its services field
 * through a pointer on each copy_services call, and each manager reports how it was released back
 * to the system that made it.
 */
#pragma once
// Fakes of the bridge's seams: a central whose peripherals are driven by the test, a HID
// layer with services whose properties are plain values, and in-memory user defaults.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xiaomi_remote/central.hpp"
#include "xiaomi_remote/hid.hpp"
#include "xiaomi_remote/platform.hpp"

namespace xiaomi_remote::fakes {

struct FakeCharacteristic : Characteristic {
  FakeCharacteristic(std::string u, CharacteristicProperties p) : uuid_(std::move(u)), props(p) {}
  std::string uuid() const override { return uuid_; }
  CharacteristicProperties properties() const override { return props; }
  bool is_notifying() const override { return notifying; }
  std::string uuid_;
  CharacteristicProperties props;
  // Set by the test before it reports a notification change; set_notify does not touch it.
  bool notifying = false;
};

struct FakeService : Service {
  explicit FakeService(std::string u) : uuid_(std::move(u)) {}
  std::string uuid() const override { return uuid_; }
  std::vector<std::shared_ptr<Characteristic>> characteristics() const override { return chars; }
  std::string uuid_;
  std::vector<std::shared_ptr<Characteristic>> chars;
};

struct FakePeripheral : Peripheral {
  explicit FakePeripheral(std::optional<std::string> n) : name_(std::move(n)) {}
  std::optional<std::string> name() const override { return name_; }
  PeripheralState state() const override { return state_; }
  // Stored but never called; the test calls the bridge's delegate methods itself.
  void set_delegate(PeripheralDelegate* d) override { delegate = d; }
  // Discovery only records the requested uuids. The test must fill services_ before it reports
  // discovery.
  void discover_services(const std::vector<std::string>& uuids) override { service_requests.push_back(uuids); }
  std::vector<std::shared_ptr<Service>> services() const override { return services_; }
  void discover_characteristics(const std::vector<std::string>& uuids, const std::shared_ptr<Service>&) override {
    characteristic_requests.push_back(uuids);
  }
  void set_notify(bool on, const std::shared_ptr<Characteristic>& ch) override {
    // Recorded as the uuid plus :on or :off, in call order.
    notify_requests.push_back(ch->uuid() + (on ? ":on" : ":off"));
  }
  // written and write_targets grow together, so entry i of each describes the same write.
  void write_with_response(const Bytes& value, const std::shared_ptr<Characteristic>& ch) override {
    written.push_back(value);
    write_targets.push_back(ch);
  }

  std::optional<std::string> name_;
  PeripheralState state_ = PeripheralState::Disconnected;
  PeripheralDelegate* delegate = nullptr;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<std::vector<std::string>> service_requests;
  std::vector<std::vector<std::string>> characteristic_requests;
  std::vector<std::string> notify_requests;
  std::vector<Bytes> written;
  std::vector<std::shared_ptr<Characteristic>> write_targets;
};

struct FakeCentral : Central {
  ManagerState state() const override { return state_; }
  std::vector<std::shared_ptr<Peripheral>> retrieve_connected_peripherals(
      const std::vector<std::string>& uuids) override {
    calls.push_back("retrieve");
    retrieve_uuids = uuids;
    // Returns the test's connected list whatever uuids are asked for; the uuids are kept for
    // checks.
    return connected;
  }
  void scan_for_peripherals() override { calls.push_back("scan"); }
  void stop_scan() override { calls.push_back("stop_scan"); }
  // Assumes every peripheral is a FakePeripheral. It only moves the state to Connecting and leaves
  // the connected callback to the test. Names appear in calls, with ? for a nameless peripheral,
  // for example connect:Mi RC.
  void connect(const std::shared_ptr<Peripheral>& p) override {
    calls.push_back("connect:" + p->name().value_or("?"));
    static_cast<FakePeripheral&>(*p).state_ = PeripheralState::Connecting;
  }
  // Only records the call; the peripheral's state stays as it was.
  void cancel_connection(const std::shared_ptr<Peripheral>& p) override {
    calls.push_back("cancel:" + p->name().value_or("?"));
  }
  // Counts exact matches, so "connect" alone never matches "connect:Mi RC".
  int count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }

  ManagerState state_ = ManagerState::Unknown;
  std::vector<std::shared_ptr<Peripheral>> connected;
  std::vector<std::string> retrieve_uuids;
  std::vector<std::string> calls;
};

struct FakeHidService : HidServiceClient {
  std::optional<PropertyValue> copy_property(std::string_view key) const override {
    auto it = props.find(std::string(key));
    if (it == props.end()) return std::nullopt;
    return it->second;
  }
  // Every value is recorded in sets, even when it is refused or ignored.
  bool set_property(std::string_view key, const PropertyValue& value) override {
    sets.push_back(value);
    if (refuse_sets) return false;
    if (!ignore_sets) props[std::string(key)] = value;
    return true;
  }
  std::map<std::string, PropertyValue> props;
  std::vector<PropertyValue> sets;
  bool refuse_sets = false;  // report failure and change nothing
  bool ignore_sets = false;  // report success and change nothing
};

// A service with the remote's vendor and product ids and a primary usage page and usage. It is
// offered only once a test adds it to FakeHidSystem::services.
inline std::shared_ptr<FakeHidService> remote_keyboard() {
  auto s = std::make_shared<FakeHidService>();
  s->props = {{"VendorID", 0x2717}, {"ProductID", 0x32B8}, {"PrimaryUsagePage", 1}, {"PrimaryUsage", 6}};
  return s;
}

struct FakeHidSystem;

struct FakeHidManager : HidManager {
  explicit FakeHidManager(FakeHidSystem* s) : system(s) {}
  ~FakeHidManager() override;
  void set_device_matching(const PropertyValue& m) override { matching = m; }
  void register_input_value_callback(HidInputValueCallback cb) override { callback = std::move(cb); }
  void schedule_with_main_loop() override { scheduled = true; }
  void unschedule_from_main_loop() override { scheduled = false; }
  // open_result is copied from the system when the manager is made, so tests must set it
  // beforehand.
  bool open() override { return opened = open_result; }
  void close() override {
    opened = false;
    closed = true;
  }
  PropertyValue matching;
  HidInputValueCallback callback;
  FakeHidSystem* system;
  bool scheduled = false, opened = false, closed = false, open_result = true;
};

struct FakeEventSystem : HidEventSystemClient {
  // Holds a pointer to the system's services field, so a list the test sets after the client is
  // made still shows. A nullopt field makes copy_services return nullopt.
  explicit FakeEventSystem(std::optional<std::vector<std::shared_ptr<HidServiceClient>>>* s) : services(s) {}
  std::optional<std::vector<std::shared_ptr<HidServiceClient>>> copy_services() override { return *services; }
  std::optional<std::vector<std::shared_ptr<HidServiceClient>>>* services;
};

struct FakeHidSystem : HidSystem {
  std::unique_ptr<HidEventSystemClient> create_event_system_client() override {
    // Counted even when has_client is false and no client is returned.
    ++clients_asked;  // once by every bridge as it is made
    if (!has_client) return nullptr;
    return std::make_unique<FakeEventSystem>(&services);
  }
  std::unique_ptr<HidManager> create_manager() override {
    auto m = std::make_unique<FakeHidManager>(this);
    m->open_result = open_result;
    // Only the newest manager is tracked; its destructor clears this pointer.
    last_manager = m.get();
    return m;
  }
  bool check_listen_access() override { return granted; }
  void request_listen_access() override { ++access_requests; }

  std::optional<std::vector<std::shared_ptr<HidServiceClient>>> services =
      std::vector<std::shared_ptr<HidServiceClient>>{};
  bool has_client = true;
  bool granted = true;
  bool open_result = true;
  int access_requests = 0;
  int clients_asked = 0;
  FakeHidManager* last_manager = nullptr;  // owned by the bridge; reset when it goes
  // How the last manager ended: closed, with its callback gone and off the loop.
  bool last_released_cleanly = false;
};

// A manager destroyed after a newer one was made leaves the record alone. Clean means close was
// called, the callback was cleared and the manager was unscheduled. The system must outlive its
// managers.
inline FakeHidManager::~FakeHidManager() {
  if (system->last_manager != this) return;
  system->last_released_cleanly = closed && !callback && !scheduled;
  system->last_manager = nullptr;
}

struct FakeDefaults : UserDefaults {
  std::optional<PropertyValue> array_for_key(std::string_view key) override {
    auto it = values.find(std::string(key));
    // Missing keys and non-array values both read as absent.
    if (it == values.end() || !it->second.is_array()) return std::nullopt;
    return it->second;
  }
  void set_object(std::string_view key, const PropertyValue& value) override {
    values[std::string(key)] = value;
    // writes counts every store, including one that repeats the value already stored.
    ++writes;
  }
  std::map<std::string, PropertyValue> values;
  int writes = 0;
};

// Runs posted work when the test says so; "main" is whichever thread the test marks.
struct FakeMainQueue : MainQueue {
  bool is_main_thread() const override { return on_main; }
  void post(std::function<void()> work) override { queued.push_back(std::move(work)); }
  // First in, first out. Each item is removed before it runs, so work it posts joins the end of
  // the queue and runs in the same drain.
  void drain() {
    while (!queued.empty()) {
      auto w = std::move(queued.front());
      queued.erase(queued.begin());
      w();
    }
  }
  bool on_main = true;
  std::vector<std::function<void()>> queued;
};

}  // namespace xiaomi_remote::fakes
