// BlueZ as the Bluetooth manager: the first adapter's state, already-connected devices,
// LE discovery, device connections and the GATT objects under a device.
//
// A link the system already had (a paired remote is usually connected as a keyboard) is
// only borrowed: giving it up stops our notifications and leaves the system's
// connection alone, as the desktop would otherwise lose the remote's keys as well.
#include "xiaomi_remote/bluez/bluez_central.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <gio/gio.h>

#include "glib/glib.hpp"
#include "xiaomi_remote/bluez/properties.hpp"

namespace xiaomi_remote::bluez {

namespace {

constexpr const char* kBus = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kGattService = "org.bluez.GattService1";
constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";

glib::RefPtr<GVariant> cached(GDBusProxy* proxy, const char* name) {
  return glib::adopt(g_dbus_proxy_get_cached_property(proxy, name));
}

bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

bool is_remote_error(const GError* error, const char* name) {
  glib::UniquePtr<char> remote(g_dbus_error_get_remote_error(error));
  return remote && std::string_view(remote.get()) == name;
}

class BluezCentral;

class BluezCharacteristic final : public Characteristic {
 public:
  BluezCharacteristic(std::string path, glib::RefPtr<GDBusProxy> proxy)
      : path_(std::move(path)), proxy_(std::move(proxy)) {}
  std::string uuid() const override { return lower_uuid(string_of(cached(proxy_.get(), "UUID").get()).value_or("")); }
  CharacteristicProperties properties() const override { return flags_of(cached(proxy_.get(), "Flags").get()); }
  bool is_notifying() const override { return bool_of(cached(proxy_.get(), "Notifying").get()).value_or(false); }

  const std::string path_;
  const glib::RefPtr<GDBusProxy> proxy_;
  bool notify_wanted = false;   // we asked for notifications and did not stop them
  bool notify_pending = false;  // their confirmation has not been reported yet
  int stops_unechoed = 0;       // our stops whose change to off has not come back yet
};

class BluezService final : public Service {
 public:
  BluezService(std::string path, std::string uuid) : path_(std::move(path)), uuid_(std::move(uuid)) {}
  std::string uuid() const override { return uuid_; }
  std::vector<std::shared_ptr<Characteristic>> characteristics() const override { return characteristics_; }

  const std::string path_;
  const std::string uuid_;
  std::vector<std::shared_ptr<Characteristic>> characteristics_;
};

class BluezPeripheral final : public Peripheral, public std::enable_shared_from_this<BluezPeripheral> {
 public:
  BluezPeripheral(BluezCentral& central, std::string path, glib::RefPtr<GDBusProxy> proxy)
      : central_(central), path_(std::move(path)), proxy_(std::move(proxy)) {}

  std::optional<std::string> name() const override { return string_of(cached(proxy_.get(), "Name").get()); }
  PeripheralState state() const override {
    if (linked) return PeripheralState::Connected;
    if (connecting) return PeripheralState::Connecting;
    if (cancelling) return PeripheralState::Disconnecting;
    return PeripheralState::Disconnected;
  }
  void set_delegate(PeripheralDelegate* d) override { delegate = d; }
  void discover_services(const std::vector<std::string>& uuids) override;
  std::vector<std::shared_ptr<Service>> services() const override { return services_; }
  void discover_characteristics(const std::vector<std::string>& uuids, const std::shared_ptr<Service>& service) override;
  void set_notify(bool enabled, const std::shared_ptr<Characteristic>& characteristic) override;
  void write_with_response(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic) override;

  bool system_connected() const { return bool_of(cached(proxy_.get(), "Connected").get()).value_or(false); }
  bool services_resolved() const {
    return bool_of(cached(proxy_.get(), "ServicesResolved").get()).value_or(false);
  }
  void deliver_services();

  BluezCentral& central_;
  const std::string path_;
  const glib::RefPtr<GDBusProxy> proxy_;
  PeripheralDelegate* delegate = nullptr;
  bool connecting = false;   // asked to connect, not reported yet
  bool linked = false;       // connected for us, reported
  bool cancelling = false;   // asked to cancel, not reported yet
  bool we_linked = false;    // our Connect made the system's link
  std::optional<std::vector<std::string>> wanted_services;  // waiting for ServicesResolved
  std::vector<std::shared_ptr<Service>> services_;
};

class BluezCentral final : public Central {
 public:
  explicit BluezCentral(CentralDelegate& delegate) : delegate_(delegate), cancellable_(glib::adopt(g_cancellable_new())) {
    auto done = glib::async([this, alive = std::weak_ptr<int>(alive_)](GObject*, GAsyncResult* result) {
      glib::UniquePtr<GError> error;
      auto manager = glib::adopt(g_dbus_object_manager_client_new_for_bus_finish(result, glib::out(error)));
      if (alive.expired() || cancelled(error.get())) return;
      on_manager(std::move(manager), error.get());
    });
    g_dbus_object_manager_client_new_for_bus(G_BUS_TYPE_SYSTEM, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_DO_NOT_AUTO_START,
                                             kBus, "/", nullptr, nullptr, nullptr, cancellable_.get(), done.function,
                                             done.data);
  }

  ~BluezCentral() override {
    g_cancellable_cancel(cancellable_.get());
    if (manager_) {
      for (gulong id : handlers_) g_signal_handler_disconnect(manager_.get(), id);
    }
    for (auto& [path, p] : peripherals_) p->delegate = nullptr;
  }

  ManagerState state() const override { return state_; }

  std::vector<std::shared_ptr<Peripheral>> retrieve_connected_peripherals(
      const std::vector<std::string>& service_uuids) override {
    std::vector<std::shared_ptr<Peripheral>> out;
    for (const auto& [path, proxy] : interfaces(kDevice)) {
      if (!bool_of(cached(proxy.get(), "Connected").get()).value_or(false)) continue;
      const auto uuids = strings_of(cached(proxy.get(), "UUIDs").get()).value_or(std::vector<std::string>{});
      bool offers = false;
      for (const auto& u : uuids) {
        for (const auto& wanted : service_uuids) offers = offers || lower_uuid(u) == lower_uuid(wanted);
      }
      if (offers) out.push_back(peripheral(path, proxy));
    }
    return out;
  }

  void scan_for_peripherals() override {
    auto adapter = adapter_proxy();
    if (!adapter) return;
    scanning_ = true;
    reported_.clear();
    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
    g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(FALSE));
    call(adapter.get(), "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter), [](GVariant*, const GError*) {});
    call(adapter.get(), "StartDiscovery", nullptr, [](GVariant*, const GError*) {});
    // Nothing is offered from BlueZ's cache: a paired remote that sleeps or is out of
    // range stays there with its name, and connecting it would only fail. A device is
    // offered once it advertises during this scan: it appears, or its RSSI or
    // advertising data changes.
  }

  void stop_scan() override {
    if (!scanning_) return;
    scanning_ = false;
    if (auto adapter = adapter_proxy()) call(adapter.get(), "StopDiscovery", nullptr, [](GVariant*, const GError*) {});
  }

  void connect(const std::shared_ptr<Peripheral>& base) override {
    auto p = std::static_pointer_cast<BluezPeripheral>(base);
    p->cancelling = false;
    if (p->linked || p->connecting) return;
    p->connecting = true;
    if (p->system_connected()) {
      p->we_linked = false;
      later([this, p] { report_connected(p); });
      return;
    }
    p->we_linked = true;
    call(p->proxy_.get(), "Connect", nullptr, [this, p](GVariant*, const GError* error) {
      if (!p->connecting) return;
      if (error && !is_remote_error(error, "org.bluez.Error.AlreadyConnected")) {
        p->connecting = false;
        if (p->cancelling) {
          report_disconnected(p);
        } else {
          delegate_.centralManagerDidFailToConnectPeripheral(*this, p);
        }
        return;
      }
      if (p->system_connected()) report_connected(p);  // otherwise the Connected change reports it
    });
  }

  void cancel_connection(const std::shared_ptr<Peripheral>& base) override {
    auto p = std::static_pointer_cast<BluezPeripheral>(base);
    if (!p->linked && !p->connecting) return;
    p->cancelling = true;
    for (const auto& s : p->services_) {
      for (const auto& c : static_cast<BluezService&>(*s).characteristics_) {
        auto& ch = static_cast<BluezCharacteristic&>(*c);
        if (!ch.notify_wanted) continue;
        ch.notify_wanted = ch.notify_pending = false;
        ++ch.stops_unechoed;
        call(ch.proxy_.get(), "StopNotify", nullptr, [](GVariant*, const GError*) {});
      }
    }
    if (p->we_linked) {
      call(p->proxy_.get(), "Disconnect", nullptr, [this, p](GVariant*, const GError* error) {
        if (error || !p->system_connected()) report_disconnected(p);
      });
    } else {
      later([this, p] { report_disconnected(p); });
    }
    // An exit gives the remote up right before the process ends: the requests must be
    // on the wire by then, not waiting in the connection's queue.
    if (manager_) {
      g_dbus_connection_flush_sync(
          g_dbus_object_manager_client_get_connection(G_DBUS_OBJECT_MANAGER_CLIENT(manager_.get())), nullptr, nullptr);
    }
  }

  // Calls a method of a BlueZ object; the reply reaches `done` unless this central has
  // gone meanwhile.
  void call(GDBusProxy* proxy, const char* method, GVariant* args, std::function<void(GVariant*, const GError*)> done) {
    auto cb = glib::async([alive = std::weak_ptr<int>(alive_), done = std::move(done)](GObject* source,
                                                                                       GAsyncResult* result) {
      glib::UniquePtr<GError> error;
      auto reply = glib::adopt(g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, glib::out(error)));
      if (alive.expired() || cancelled(error.get())) return;
      done(reply.get(), error.get());
    });
    g_dbus_proxy_call(proxy, method, args, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(), cb.function, cb.data);
  }

  // Runs on the main loop's next turn, unless this central has gone meanwhile.
  void later(std::function<void()> work) {
    glib::idle_add([alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
      if (!alive.expired()) work();
    });
  }

  std::map<std::string, glib::RefPtr<GDBusProxy>> interfaces(const char* name, const std::string& under = {}) const {
    std::map<std::string, glib::RefPtr<GDBusProxy>> out;
    if (!manager_) return out;
    GList* objects = g_dbus_object_manager_get_objects(manager_.get());
    for (GList* l = objects; l != nullptr; l = l->next) {
      auto object = glib::adopt(G_DBUS_OBJECT(l->data));
      const std::string path = g_dbus_object_get_object_path(object.get());
      if (!under.empty() && path.rfind(under + "/", 0) != 0) continue;
      auto iface = glib::adopt(g_dbus_object_get_interface(object.get(), name));
      if (iface) out.emplace(path, glib::ref(G_DBUS_PROXY(iface.get())));
    }
    g_list_free(objects);
    return out;
  }

  std::shared_ptr<BluezPeripheral> peripheral(const std::string& path, const glib::RefPtr<GDBusProxy>& proxy) {
    auto& slot = peripherals_[path];
    if (!slot) slot = std::make_shared<BluezPeripheral>(*this, path, proxy);
    return slot;
  }

  std::shared_ptr<BluezService> service(const std::string& path, std::string uuid) {
    auto& slot = services_[path];
    if (!slot) slot = std::make_shared<BluezService>(path, std::move(uuid));
    return slot;
  }

  std::shared_ptr<BluezCharacteristic> characteristic(const std::string& path, const glib::RefPtr<GDBusProxy>& proxy) {
    auto& slot = characteristics_[path];
    if (!slot) slot = std::make_shared<BluezCharacteristic>(path, proxy);
    return slot;
  }

  CentralDelegate& delegate_;

 private:
  void on_manager(glib::RefPtr<GDBusObjectManager> manager, const GError* error) {
    if (!manager) {
      state_ = is_remote_error(error, "org.freedesktop.DBus.Error.AccessDenied") ||
                       g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)
                   ? ManagerState::Unauthorized
                   : ManagerState::Unsupported;
      delegate_.centralManagerDidUpdateState(*this);
      return;
    }
    manager_ = std::move(manager);
    handlers_.push_back(glib::connect(manager_.get(), "object-added", [this](GDBusObjectManager*, GDBusObject* o) {
      on_object_added(o);
    }));
    handlers_.push_back(glib::connect(manager_.get(), "object-removed", [this](GDBusObjectManager*, GDBusObject* o) {
      on_object_removed(o);
    }));
    handlers_.push_back(glib::connect(
        manager_.get(), "interface-proxy-properties-changed",
        [this](GDBusObjectManagerClient*, GDBusObjectProxy*, GDBusProxy* proxy, GVariant* changed,
               const gchar* const*) { on_properties_changed(proxy, changed); }));
    handlers_.push_back(glib::connect(manager_.get(), "notify::name-owner",
                                      [this](GObject*, GParamSpec*) { update_state(); }));
    handlers_.push_back(glib::connect(manager_.get(), "interface-added",
                                      [this](GDBusObjectManager*, GDBusObject*, GDBusInterface*) { update_state(); }));
    handlers_.push_back(glib::connect(manager_.get(), "interface-removed",
                                      [this](GDBusObjectManager*, GDBusObject*, GDBusInterface*) { update_state(); }));
    update_state(true);
  }

  glib::RefPtr<GDBusProxy> adapter_proxy() const {
    auto adapters = interfaces(kAdapter);
    if (adapters.empty()) return nullptr;
    return adapters.begin()->second;
  }

  void update_state(bool always = false) {
    ManagerState next = ManagerState::Unsupported;
    if (auto adapter = adapter_proxy()) {
      next = bool_of(cached(adapter.get(), "Powered").get()).value_or(false) ? ManagerState::PoweredOn
                                                                             : ManagerState::PoweredOff;
    }
    if (next == state_ && !always) return;
    state_ = next;
    if (state_ != ManagerState::PoweredOn) scanning_ = false;
    delegate_.centralManagerDidUpdateState(*this);
  }

  void on_object_added(GDBusObject* object) {
    auto iface = glib::adopt(g_dbus_object_get_interface(object, kDevice));
    if (iface && scanning_) offer(g_dbus_object_get_object_path(object), glib::ref(G_DBUS_PROXY(iface.get())));
  }

  void on_object_removed(GDBusObject* object) {
    const std::string path = g_dbus_object_get_object_path(object);
    auto it = peripherals_.find(path);
    if (it != peripherals_.end()) {
      auto p = it->second;
      peripherals_.erase(it);
      if (p->linked || p->connecting || p->cancelling) report_disconnected(p);
    }
  }

  void offer(const std::string& path, const glib::RefPtr<GDBusProxy>& proxy) {
    const bool named = string_of(cached(proxy.get(), "Name").get()).has_value();
    auto seen = reported_.find(path);
    // Each device once per scan, and once more when its name arrives after it was seen.
    if (seen != reported_.end() && (seen->second || !named)) return;
    reported_[path] = named;
    delegate_.centralManagerDidDiscoverPeripheral(*this, peripheral(path, proxy), std::nullopt);
  }

  void on_properties_changed(GDBusProxy* proxy, GVariant* changed) {
    const std::string iface = g_dbus_proxy_get_interface_name(proxy);
    const std::string path = g_dbus_proxy_get_object_path(proxy);
    const Changes c = read_changes(changed);
    if (iface == kAdapter) {
      if (c.powered) update_state();
    } else if (iface == kDevice) {
      device_changed(path, proxy, c);
    } else if (iface == kGattCharacteristic) {
      characteristic_changed(path, c);
    }
  }

  void device_changed(const std::string& path, GDBusProxy* proxy, const Changes& c) {
    // A name alone may come from elsewhere than an advertisement; it counts for a device
    // already seen advertising in this scan, whose name arrives late.
    if (scanning_ && (c.advertised || (c.name && reported_.count(path) != 0))) offer(path, glib::ref(proxy));
    auto it = peripherals_.find(path);
    if (it == peripherals_.end()) return;
    auto p = it->second;
    if (c.connected == true && p->connecting && p->we_linked) report_connected(p);
    if (c.connected == false && (p->linked || p->cancelling || (p->connecting && p->we_linked))) {
      report_disconnected(p);
      return;
    }
    if (c.services_resolved == true && p->linked && p->wanted_services) p->deliver_services();
  }

  void characteristic_changed(const std::string& path, const Changes& c) {
    auto it = characteristics_.find(path);
    if (it == characteristics_.end()) return;
    auto ch = it->second;
    if (c.notifying == false && ch->stops_unechoed > 0) {
      --ch->stops_unechoed;  // the echo of our own stop, whenever it comes
      return;
    }
    auto p = owner_of(path);
    if (!p || !p->linked || p->delegate == nullptr) return;
    // While a request is pending only its confirmation counts: a change to off then is
    // the late echo of an earlier stop, not an answer.
    if (c.notifying && ch->notify_wanted && (ch->notify_pending ? *c.notifying : !*c.notifying)) {
      ch->notify_pending = false;
      if (!*c.notifying) ch->notify_wanted = false;
      p->delegate->peripheralDidUpdateNotificationStateForCharacteristic(p, ch, false);
    }
    if (c.value && p->delegate) p->delegate->peripheralDidUpdateValueForCharacteristic(p, ch, c.value, false);
  }

 public:
  std::shared_ptr<BluezPeripheral> owner_of(const std::string& path) const {
    for (const auto& [device, p] : peripherals_) {
      if (path.rfind(device + "/", 0) == 0) return p;
    }
    return nullptr;
  }

  void report_connected(const std::shared_ptr<BluezPeripheral>& p) {
    if (!p->connecting) return;
    p->connecting = false;
    p->linked = true;
    delegate_.centralManagerDidConnectPeripheral(*this, p);
  }

  void report_disconnected(const std::shared_ptr<BluezPeripheral>& p) {
    if (!p->linked && !p->connecting && !p->cancelling) return;
    p->linked = p->connecting = p->cancelling = false;
    p->wanted_services.reset();
    for (const auto& s : p->services_) {
      for (const auto& c : static_cast<BluezService&>(*s).characteristics_) {
        auto& ch = static_cast<BluezCharacteristic&>(*c);
        ch.notify_wanted = ch.notify_pending = false;
      }
    }
    delegate_.centralManagerDidDisconnectPeripheral(*this, p);
  }

 private:
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  glib::RefPtr<GCancellable> cancellable_;
  glib::RefPtr<GDBusObjectManager> manager_;
  std::vector<gulong> handlers_;
  ManagerState state_ = ManagerState::Unknown;
  bool scanning_ = false;
  std::map<std::string, bool> reported_;  // devices offered in this scan, and whether named then
  std::map<std::string, std::shared_ptr<BluezPeripheral>> peripherals_;
  std::map<std::string, std::shared_ptr<BluezService>> services_;
  std::map<std::string, std::shared_ptr<BluezCharacteristic>> characteristics_;
};

void BluezPeripheral::discover_services(const std::vector<std::string>& uuids) {
  wanted_services = uuids;
  if (services_resolved()) {
    central_.later([self = shared_from_this()] {
      if (self->linked && self->wanted_services) self->deliver_services();
    });
  }
}

void BluezPeripheral::deliver_services() {
  auto wanted = std::move(*wanted_services);
  wanted_services.reset();
  services_.clear();
  for (const auto& [path, proxy] : central_.interfaces(kGattService, path_)) {
    const auto uuid = lower_uuid(string_of(cached(proxy.get(), "UUID").get()).value_or(""));
    bool asked = wanted.empty();
    for (const auto& w : wanted) asked = asked || lower_uuid(w) == uuid;
    if (asked) services_.push_back(central_.service(path, uuid));
  }
  if (delegate != nullptr) delegate->peripheralDidDiscoverServices(shared_from_this(), false);
}

void BluezPeripheral::discover_characteristics(const std::vector<std::string>& uuids,
                                               const std::shared_ptr<Service>& base) {
  auto s = std::static_pointer_cast<BluezService>(base);
  central_.later([self = shared_from_this(), s, uuids] {
    if (!self->linked) return;
    s->characteristics_.clear();
    for (const auto& [path, proxy] : self->central_.interfaces(kGattCharacteristic, s->path_)) {
      const auto uuid = lower_uuid(string_of(cached(proxy.get(), "UUID").get()).value_or(""));
      bool asked = uuids.empty();
      for (const auto& w : uuids) asked = asked || lower_uuid(w) == uuid;
      if (asked) s->characteristics_.push_back(self->central_.characteristic(path, proxy));
    }
    if (self->delegate != nullptr) self->delegate->peripheralDidDiscoverCharacteristicsForService(self, s, false);
  });
}

void BluezPeripheral::set_notify(bool enabled, const std::shared_ptr<Characteristic>& base) {
  auto ch = std::static_pointer_cast<BluezCharacteristic>(base);
  if (!enabled) {
    ch->notify_wanted = ch->notify_pending = false;
    ++ch->stops_unechoed;
    central_.call(ch->proxy_.get(), "StopNotify", nullptr, [](GVariant*, const GError*) {});
    return;
  }
  ch->notify_wanted = ch->notify_pending = true;
  central_.call(ch->proxy_.get(), "StartNotify", nullptr, [self = shared_from_this(), ch](GVariant*, const GError* error) {
    if (!ch->notify_pending || !self->linked) return;
    // The cache may still show notifications a stop of ours is about to end.
    if (!error && (!ch->is_notifying() || ch->stops_unechoed > 0)) return;  // the change confirms it
    ch->notify_pending = false;
    if (error) ch->notify_wanted = false;
    if (self->delegate != nullptr) {
      self->delegate->peripheralDidUpdateNotificationStateForCharacteristic(self, ch, error != nullptr);
    }
  });
}

void BluezPeripheral::write_with_response(const Bytes& value, const std::shared_ptr<Characteristic>& base) {
  auto ch = std::static_pointer_cast<BluezCharacteristic>(base);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string("request"));
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
  central_.call(ch->proxy_.get(), "WriteValue", g_variant_new("(@aya{sv})", bytes, &options),
                [self = shared_from_this(), ch](GVariant*, const GError* error) {
                  if (!self->linked || self->delegate == nullptr) return;
                  self->delegate->peripheralDidWriteValueForCharacteristic(self, ch, error != nullptr);
                });
}

}  // namespace

std::unique_ptr<Central> make_central(CentralDelegate& delegate) { return std::make_unique<BluezCentral>(delegate); }

}  // namespace xiaomi_remote::bluez
