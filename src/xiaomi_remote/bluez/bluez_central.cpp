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
#include "xiaomi_remote/bluez/characteristic.hpp"
#include "xiaomi_remote/bluez/objects.hpp"
#include "xiaomi_remote/bluez/peripheral.hpp"
#include "xiaomi_remote/bluez/properties.hpp"

namespace xiaomi_remote::bluez {

namespace {

// Keeps one shared BluezPeripheral, BluezService and BluezCharacteristic per D-Bus object path, so
// the delegate always sees the same object for a device. Every asynchronous reply, idle callback
// and signal runs on the main loop. Each callback checks a weak copy of alive_ or the cancellable,
// so work arriving after destruction is dropped.
class BluezCentral final : public Central, public Objects {
 public:
  // Requests the object manager asynchronously. Until on_manager runs, state_ stays Unknown and
  // interfaces() is empty, so scanning and retrieval find nothing.
  explicit BluezCentral(CentralDelegate& delegate)
      : delegate_(delegate), cancellable_(glib::adopt(g_cancellable_new())) {
    auto done = glib::async([this, alive = std::weak_ptr<int>(alive_)](GObject*, GAsyncResult* result) {
      glib::UniquePtr<GError> error;
      auto manager = glib::adopt(g_dbus_object_manager_client_new_for_bus_finish(result, glib::out(error)));
      // The manager is adopted before this check, so it is released when the central is gone or
      // the request was cancelled.
      if (alive.expired() || cancelled(error.get())) return;
      on_manager(std::move(manager), error.get());
    });
    g_dbus_object_manager_client_new_for_bus(G_BUS_TYPE_SYSTEM, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_DO_NOT_AUTO_START,
                                             kBus, "/", nullptr, nullptr, nullptr, cancellable_.get(), done.function,
                                             done.data);
  }

  // Cancelling aborts pending calls. The signal handlers capture this and must be disconnected,
  // and peripherals held elsewhere may outlive the central, so their delegate pointer is cleared.
  ~BluezCentral() override {
    g_cancellable_cancel(cancellable_.get());
    if (manager_) {
      for (gulong id : handlers_) g_signal_handler_disconnect(manager_.get(), id);
    }
    for (auto& [path, p] : peripherals_) p->delegate = nullptr;
  }

  ManagerState state() const override { return state_; }

  // Offers only devices BlueZ lists as Connected whose UUIDs property holds one of the wanted
  // services, with both sides passed through lower_uuid before comparing.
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

  // Without an adapter nothing happens and scanning_ stays false. Clearing reported_ lets each
  // device be offered again in this scan. The filter asks for LE devices only, and the replies,
  // errors included, are ignored.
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

  // A new connect clears an earlier cancel, and is ignored while linked or already connecting. A
  // link the system already holds is borrowed (we_linked false) and reported on the next turn, not
  // inside this call.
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
      // A cancel or disconnect already settled this attempt, so the late reply is dropped.
      if (!p->connecting) return;
      if (error && !is_remote_error(error, "org.bluez.Error.AlreadyConnected")) {
        p->connecting = false;
        // A connect cancelled while pending ends as a disconnect, not a failure.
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

  // Notifications stop in every case. Disconnect is sent only for a link this central made; a
  // borrowed link is reported as disconnected on the next turn and left to the system.
  void cancel_connection(const std::shared_ptr<Peripheral>& base) override {
    auto p = std::static_pointer_cast<BluezPeripheral>(base);
    if (!p->linked && !p->connecting) return;
    p->cancelling = true;
    stop_notifications(*this, *p);
    if (p->we_linked) {
      call(p->proxy_.get(), "Disconnect", nullptr, [this, p](GVariant*, const GError* error) {
        // After a successful Disconnect with the device still showing connected, the
        // Connected=false change in device_changed reports it.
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
  void call(GDBusProxy* proxy, const char* method, GVariant* args,
            std::function<void(GVariant*, const GError*)> done) override {
    auto cb = glib::async(
        [alive = std::weak_ptr<int>(alive_), done = std::move(done)](GObject* source, GAsyncResult* result) {
          glib::UniquePtr<GError> error;
          auto reply = glib::adopt(g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, glib::out(error)));
          if (alive.expired() || cancelled(error.get())) return;
          done(reply.get(), error.get());
        });
    g_dbus_proxy_call(proxy, method, args, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(), cb.function, cb.data);
  }

  // Runs on the main loop's next turn, unless this central has gone meanwhile.
  void later(std::function<void()> work) override {
    // The work takes ownership of nothing but its own captures; alive_ decides on the next turn
    // whether it still runs.
    glib::idle_add([alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
      if (!alive.expired()) work();
    });
  }

  // Maps object path to proxy for every object that has interface `name`. A non-empty `under`
  // keeps only paths strictly below it, e.g. under ".../dev_X" keeps ".../dev_X/service0010" but
  // not ".../dev_X" or ".../dev_XY".
  std::map<std::string, glib::RefPtr<GDBusProxy>> interfaces(const char* name,
                                                             const std::string& under = {}) const override {
    std::map<std::string, glib::RefPtr<GDBusProxy>> out;
    if (!manager_) return out;
    // Each object comes with a reference of its own, adopted below; the owner frees the cells.
    const glib::UniquePtr<GList> objects(g_dbus_object_manager_get_objects(manager_.get()));
    for (GList* l = objects.get(); l != nullptr; l = l->next) {
      auto object = glib::adopt(G_DBUS_OBJECT(l->data));
      const std::string path = g_dbus_object_get_object_path(object.get());
      if (!under.empty() && path.rfind(under + "/", 0) != 0) continue;
      auto iface = glib::adopt(g_dbus_object_get_interface(object.get(), name));
      if (iface) out.emplace(path, glib::ref(G_DBUS_PROXY(iface.get())));
    }
    return out;
  }

  // Creates the peripheral on first use of a path and returns the same one afterwards; service and
  // characteristic below work the same way.
  std::shared_ptr<BluezPeripheral> peripheral(const std::string& path, const glib::RefPtr<GDBusProxy>& proxy) {
    auto& slot = peripherals_[path];
    if (!slot) slot = std::make_shared<BluezPeripheral>(*this, path, proxy);
    return slot;
  }

  std::shared_ptr<BluezService> service(const std::string& path, std::string uuid) override {
    auto& slot = services_[path];
    if (!slot) slot = std::make_shared<BluezService>(path, std::move(uuid));
    return slot;
  }

  std::shared_ptr<BluezCharacteristic> characteristic(const std::string& path,
                                                      const glib::RefPtr<GDBusProxy>& proxy) override {
    auto& slot = characteristics_[path];
    if (!slot) slot = std::make_shared<BluezCharacteristic>(path, proxy);
    return slot;
  }

  CentralDelegate& delegate_;

 private:
  // On failure the state becomes Unauthorized for an access-denied error, otherwise Unsupported,
  // and is reported once. On success the signal handlers are connected, and their ids are kept for
  // the destructor. Then the first state is reported.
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
    handlers_.push_back(glib::connect(manager_.get(), "object-added",
                                      [this](GDBusObjectManager*, GDBusObject* o) { on_object_added(o); }));
    handlers_.push_back(glib::connect(manager_.get(), "object-removed",
                                      [this](GDBusObjectManager*, GDBusObject* o) { on_object_removed(o); }));
    handlers_.push_back(
        glib::connect(manager_.get(), "interface-proxy-properties-changed",
                      [this](GDBusObjectManagerClient*, GDBusObjectProxy*, GDBusProxy* proxy, GVariant* changed,
                             const gchar* const*) { on_properties_changed(proxy, changed); }));
    // A change of bus name owner and any added or removed interface may change whether an adapter
    // exists, so the state is re-evaluated.
    handlers_.push_back(
        glib::connect(manager_.get(), "notify::name-owner", [this](GObject*, GParamSpec*) { update_state(); }));
    handlers_.push_back(glib::connect(manager_.get(), "interface-added",
                                      [this](GDBusObjectManager*, GDBusObject*, GDBusInterface*) { update_state(); }));
    handlers_.push_back(glib::connect(manager_.get(), "interface-removed",
                                      [this](GDBusObjectManager*, GDBusObject*, GDBusInterface*) { update_state(); }));
    update_state(true);
  }

  // The map is ordered by path, so with several adapters the lowest path is used, e.g. hci0 before
  // hci1.
  glib::RefPtr<GDBusProxy> adapter_proxy() const {
    auto adapters = interfaces(kAdapter);
    if (adapters.empty()) return nullptr;
    return adapters.begin()->second;
  }

  // No adapter gives Unsupported; otherwise the Powered property picks PoweredOn or PoweredOff.
  // Leaving PoweredOn clears scanning_, which stops further offers.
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

  // New device objects are offered only while a scan is running.
  void on_object_added(GDBusObject* object) {
    auto iface = glib::adopt(g_dbus_object_get_interface(object, kDevice));
    if (iface && scanning_) offer(g_dbus_object_get_object_path(object), glib::ref(G_DBUS_PROXY(iface.get())));
  }

  // The cached peripheral is dropped, and a link that was live, pending or being cancelled is
  // reported as disconnected.
  void on_object_removed(GDBusObject* object) {
    const std::string path = g_dbus_object_get_object_path(object);
    auto it = peripherals_.find(path);
    if (it != peripherals_.end()) {
      auto p = it->second;
      peripherals_.erase(it);
      if (p->linked || p->connecting || p->cancelling) report_disconnected(p);
    }
  }

  // A device first seen without a name is offered and stored as false; when its name arrives it is
  // offered again and stored as true, and later changes are ignored. A device named when first
  // seen is offered once.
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
    // Connected=true completes only a connect this central started; borrowed links are reported
    // through later.
    if (c.connected == true && p->connecting && p->we_linked) report_connected(p);
    // Connected=false ends a live link, a pending cancel, or our own pending connect; returning
    // skips service delivery for a device that is gone.
    if (c.connected == false && (p->linked || p->cancelling || (p->connecting && p->we_linked))) {
      report_disconnected(p);
      return;
    }
    // Services are handed over once BlueZ has resolved them, and only when they were asked for.
    if (c.services_resolved == true && p->linked && p->wanted_services) p->deliver_services();
  }

  // Forwards to the cached characteristic along with its owning peripheral, which is null when no
  // cached device path prefixes it.
  void characteristic_changed(const std::string& path, const Changes& c) {
    auto it = characteristics_.find(path);
    if (it != characteristics_.end()) bluez::characteristic_changed(it->second, owner_of(path), c);
  }

 public:
  // Matches the device path followed by "/" as a prefix, so ".../dev_X/service0010/char0011"
  // belongs to ".../dev_X".
  std::shared_ptr<BluezPeripheral> owner_of(const std::string& path) const {
    for (const auto& [device, p] : peripherals_) {
      if (path.rfind(device + "/", 0) == 0) return p;
    }
    return nullptr;
  }

  // The connecting guard makes this run once even when both the Connect reply and the Connected
  // change arrive.
  void report_connected(const std::shared_ptr<BluezPeripheral>& p) {
    if (!p->connecting) return;
    p->connecting = false;
    p->linked = true;
    delegate_.centralManagerDidConnectPeripheral(*this, p);
  }

  // Returns early when there is nothing to end, so repeated reports from a reply, a property
  // change or object removal give the delegate one callback.
  void report_disconnected(const std::shared_ptr<BluezPeripheral>& p) {
    if (!p->linked && !p->connecting && !p->cancelling) return;
    p->linked = p->connecting = p->cancelling = false;
    p->wanted_services.reset();
    forget_notifications(*p);
    delegate_.centralManagerDidDisconnectPeripheral(*this, p);
  }

 private:
  // Only weak copies leave the object; they expire on destruction and so tell pending callbacks to
  // do nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  glib::RefPtr<GCancellable> cancellable_;
  glib::RefPtr<GDBusObjectManager> manager_;
  std::vector<gulong> handlers_;
  ManagerState state_ = ManagerState::Unknown;
  bool scanning_ = false;
  std::map<std::string, bool> reported_;  // devices offered in this scan, and whether named then
  // The peripheral, service and characteristic caches are keyed by D-Bus object path.
  std::map<std::string, std::shared_ptr<BluezPeripheral>> peripherals_;
  std::map<std::string, std::shared_ptr<BluezService>> services_;
  std::map<std::string, std::shared_ptr<BluezCharacteristic>> characteristics_;
};

}  // namespace

std::unique_ptr<Central> make_central(CentralDelegate& delegate) { return std::make_unique<BluezCentral>(delegate); }

}  // namespace xiaomi_remote::bluez
