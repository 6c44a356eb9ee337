// The notification service is a program of the user's session like any other: one that
// answers slowly or never must not hold the main thread. show() asks only the bus itself
// whether the service is there or can be started, then hands the notification on and
// answers; the capabilities question and the notification go out asynchronously from the
// main context, each with a time-out.
#include "framework/gtk/notifications.hpp"

#include <gio/gio.h>

#include <atomic>
#include <utility>

#include "glib/glib.hpp"

namespace framework::gtk {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// For the service's answers; a call it leaves unanswered holds one of kMaxUnanswered
// that long.
constexpr int kServiceTimeoutMs = 10'000;
// For the bus daemon's own answers, which come at once.
constexpr int kBusTimeoutMs = 5'000;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

std::string message_of(const glib::UniquePtr<GError>& error, const char* fallback) {
  if (!error || error->message == nullptr) return fallback;
  if (g_dbus_error_is_remote_error(error.get())) g_dbus_error_strip_remote_error(error.get());
  return error->message;
}

// Whether the service has a name owner on the bus or the bus can start one.
Result<bool> service_reachable(GDBusConnection* bus) {
  auto ask = [bus](const char* method, GVariant* args, const char* reply) -> Result<glib::UniquePtr<GVariant>> {
    glib::UniquePtr<GError> error;
    glib::UniquePtr<GVariant> answer(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, glib::out(error)));
    if (!answer) return err(message_of(error, "the session bus did not answer"));
    return answer;
  };
  auto owned = ask("NameHasOwner", g_variant_new("(s)", kBusName), "(b)");
  if (!owned) return err(owned.error());
  gboolean has_owner = FALSE;
  g_variant_get(owned->get(), "(b)", &has_owner);
  if (has_owner) return true;
  auto startable = ask("ListActivatableNames", nullptr, "(as)");
  if (!startable) return err(startable.error());
  glib::UniquePtr<GVariant> names(g_variant_get_child_value(startable->get(), 0));
  const gsize count = g_variant_n_children(names.get());
  for (gsize i = 0; i < count; ++i) {
    glib::UniquePtr<GVariant> name(g_variant_get_child_value(names.get(), i));
    if (std::string_view(g_variant_get_string(name.get(), nullptr)) == kBusName) return true;
  }
  return false;
}

// What every notification on its way shares with the plugin that sent it.
struct Sender {
  std::string application_name;
  std::atomic<std::size_t> unanswered{0};
  glib::RefPtr<GCancellable> cancellable = glib::adopt(g_cancellable_new());
};

struct Outgoing {
  std::shared_ptr<Sender> sender;
  glib::RefPtr<GDBusConnection> bus;
  std::string title;
  std::string body;  // cut and valid, not yet escaped
};

void send(std::unique_ptr<Outgoing> n, bool markup) {
  const std::string body = notification_text(n->body, kMaxBodyCodePoints, markup);
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
  // the service's defaults for everything the page does not give.
  GVariant* args = g_variant_new("(susss@as@a{sv}i)", n->sender->application_name.c_str(), 0u, "", n->title.c_str(),
                                 body.c_str(), g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0),
                                 g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1);
  GDBusConnection* bus = n->bus.get();
  GCancellable* cancellable = n->sender->cancellable.get();
  auto done = glib::async([n = std::move(n)](GObject* source, GAsyncResult* result) {
    // Nothing is retried or reported: the page had its answer when the notification left.
    glib::UniquePtr<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
    --n->sender->unanswered;
  });
  g_dbus_connection_call(bus, kBusName, kObjectPath, kInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kServiceTimeoutMs, cancellable, done.function, done.data);
}

// Services render body markup when they announce "body-markup"; one that does not say
// (or fails to answer the question) gets the body escaped, which at worst shows an
// entity where a character was meant but never turns the page's text into markup.
void ask_capabilities_and_send(std::unique_ptr<Outgoing> n) {
  GDBusConnection* bus = n->bus.get();
  GCancellable* cancellable = n->sender->cancellable.get();
  auto answered = glib::async([n = std::move(n)](GObject* source, GAsyncResult* result) mutable {
    glib::UniquePtr<GError> error;
    glib::UniquePtr<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, glib::out(error)));
    if (!reply && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      --n->sender->unanswered;  // the plugin is gone: send nothing more
      return;
    }
    bool markup = true;
    if (reply) {
      markup = false;
      glib::UniquePtr<GVariant> capabilities(g_variant_get_child_value(reply.get(), 0));
      const gsize count = g_variant_n_children(capabilities.get());
      for (gsize i = 0; i < count; ++i) {
        glib::UniquePtr<GVariant> c(g_variant_get_child_value(capabilities.get(), i));
        if (std::string_view(g_variant_get_string(c.get(), nullptr)) == "body-markup") markup = true;
      }
    }
    send(std::move(n), markup);
  });
  g_dbus_connection_call(bus, kBusName, kObjectPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, kServiceTimeoutMs, cancellable, answered.function, answered.data);
}

class GtkNotifications final : public Notifications {
 public:
  explicit GtkNotifications(std::string application_name) : sender_(std::make_shared<Sender>()) {
    sender_->application_name = std::move(application_name);
  }
  ~GtkNotifications() override { g_cancellable_cancel(sender_->cancellable.get()); }
  GtkNotifications(const GtkNotifications&) = delete;
  GtkNotifications& operator=(const GtkNotifications&) = delete;

  Result<void> show(const Notification& notification) override {
    glib::UniquePtr<GError> error;
    auto bus = glib::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, glib::out(error)));
    if (!bus) return err(message_of(error, "no session bus"));
    auto reachable = service_reachable(bus.get());
    if (!reachable) return err(reachable.error());
    if (!*reachable) return err(std::string("The name ") + kBusName + " was not provided by any .service files");
    // A service that takes calls and never answers would otherwise collect every
    // notification the page sends, each until its time-out.
    if (++sender_->unanswered > kMaxUnanswered) {
      --sender_->unanswered;
      return err(std::string(kServiceNotAnswering));
    }
    auto n = std::make_unique<Outgoing>();
    n->sender = sender_;
    n->bus = std::move(bus);
    n->title = notification_text(notification.title, kMaxTitleCodePoints, false);
    n->body = notification_text(notification.body.value_or(""), kMaxBodyCodePoints, false);
    // The replies come back to the context the calls leave from: the main one, whatever
    // thread asked.
    glib::idle_add([n = std::move(n)]() mutable { ask_capabilities_and_send(std::move(n)); });
    return {};
  }

 private:
  std::shared_ptr<Sender> sender_;
};

}  // namespace

std::string notification_text(std::string_view text, std::size_t max_code_points, bool markup) {
  // The first max_code_points + 1 code points lie within this many bytes, whatever
  // the text holds; the rest is never looked at.
  const std::size_t enough = (max_code_points + 1) * 4;
  const std::string_view head = text.substr(0, enough);
  // Invalid bytes and NUL (which no bus string can carry, and which would end the text
  // for the service) become U+FFFD, so the text after them still arrives.
  glib::UniquePtr<char> valid(g_utf8_make_valid(head.data(), static_cast<gssize>(head.size())));
  std::string out(valid.get());
  if (static_cast<std::size_t>(g_utf8_strlen(out.c_str(), -1)) > max_code_points) {
    const char* cut = g_utf8_offset_to_pointer(out.c_str(), static_cast<glong>(max_code_points) - 1);
    out.resize(static_cast<std::size_t>(cut - out.c_str()));
    out += kEllipsis;
  }
  if (!markup) return out;
  glib::UniquePtr<char> escaped(g_markup_escape_text(out.c_str(), static_cast<gssize>(out.size())));
  return escaped.get();
}

std::unique_ptr<Notifications> make_notifications(std::string application_name) {
  return std::make_unique<GtkNotifications>(std::move(application_name));
}

}  // namespace framework::gtk
