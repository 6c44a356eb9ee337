// The notification service is a program of the user's session like any other: one that
// answers slowly or never must not hold the main thread. show() only takes the
// notification in; the bus connection, the capabilities question and the notification
// itself go out asynchronously from the main context, each with a time-out, and the
// completion hears what the service made of the notification.
#include "framework/gtk/notifications.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "glib/glib.hpp"

namespace framework::gtk {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// For each of the service's answers; a call it leaves unanswered holds one of
// kMaxUnanswered that long.
constexpr int kServiceTimeoutMs = 10'000;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// A service's own error reaches the page as the service worded it, without the D-Bus
// error name GDBus puts in front.
std::string message_of(const glib::UniquePtr<GError>& error, const char* fallback) {
  if (!error || error->message == nullptr) return fallback;
  if (g_dbus_error_is_remote_error(error.get())) g_dbus_error_strip_remote_error(error.get());
  return error->message;
}

// The notifications the service has not answered yet, each with its completion.
class Waiting {
 public:
  // Takes the completion in and names its place; leaves it with the caller when
  // kMaxUnanswered notifications wait already.
  std::optional<std::uint64_t> enter(NotificationCompletion& completion) {
    std::lock_guard lock(m_);
    if (completions_.size() >= kMaxUnanswered) return std::nullopt;
    const std::uint64_t id = next_++;
    completions_.emplace(id, std::move(completion));
    return id;
  }

  // Calls the notification's completion with the answer, the first time only; after
  // close() there is nothing left to call.
  void settle(std::uint64_t id, base::Result<void> answer) {
    NotificationCompletion completion;
    {
      std::lock_guard lock(m_);
      auto found = completions_.find(id);
      if (found == completions_.end()) return;
      completion = std::move(found->second);
      completions_.erase(found);
    }
    completion(std::move(answer));
  }

  // The plugin is going away, and the main loop that would carry the service's answers
  // with it: the completions still waiting are let go of now, unanswered.
  void close() {
    std::unordered_map<std::uint64_t, NotificationCompletion> dropped;
    {
      std::lock_guard lock(m_);
      dropped.swap(completions_);
    }
  }

 private:
  std::mutex m_;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, NotificationCompletion> completions_;
};

struct Outgoing;
void send(std::unique_ptr<Outgoing> n, bool markup);

// The notifications go to the service in the order the page sent them, although each
// finds the bus and asks the service's capabilities on its own: whichever answer comes
// first, a notification leaves only after every earlier one has left or given up.
// Main thread only.
class InOrder {
 public:
  std::uint64_t take_turn() { return next_turn_++; }
  void ready(std::uint64_t turn, std::unique_ptr<Outgoing> n, bool markup) {
    parked_.emplace(turn, Parked{std::move(n), markup});
    flush();
  }
  // The notification with this turn will never be sent (no bus, no answer, the plugin
  // went away); the ones after it need not wait for it.
  void give_up(std::uint64_t turn) {
    parked_.emplace(turn, Parked{});
    flush();
  }

 private:
  struct Parked {
    std::unique_ptr<Outgoing> n;  // null: given up
    bool markup = false;
  };
  void flush() {
    for (auto it = parked_.find(next_to_send_); it != parked_.end(); it = parked_.find(next_to_send_)) {
      Parked parked = std::move(it->second);
      parked_.erase(it);
      ++next_to_send_;
      if (parked.n) send(std::move(parked.n), parked.markup);
    }
  }

  std::uint64_t next_turn_ = 0;
  std::uint64_t next_to_send_ = 0;
  std::map<std::uint64_t, Parked> parked_;
};

// What every notification on its way shares with the plugin that sent it.
struct Sender {
  std::string application_name;
  Waiting waiting;
  InOrder order;
  glib::RefPtr<GCancellable> cancellable = glib::adopt(g_cancellable_new());
};

struct Outgoing {
  std::shared_ptr<Sender> sender;
  std::uint64_t id = 0;
  std::uint64_t turn = 0;
  glib::RefPtr<GDBusConnection> bus;
  std::string title;
  std::string body;  // cut and valid, not yet escaped

  void settle(base::Result<void> answer) const { sender->waiting.settle(id, std::move(answer)); }
  // Settles a notification that will not be sent, and lets the later ones go.
  void give_up(base::Result<void> answer) const {
    settle(std::move(answer));
    sender->order.give_up(turn);
  }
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
    // The notification's id in the reply is of no use: nothing replaces or closes it.
    glib::UniquePtr<GError> error;
    glib::UniquePtr<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, glib::out(error)));
    if (reply) return n->settle({});
    n->settle(base::err(message_of(error, "the notification service failed")));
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
      return n->sender->order.give_up(n->turn);  // the plugin is gone; nobody waits for an answer
    }
    if (!reply && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      // A service that let the whole time-out pass without a word is not asked again:
      // the page hears the time-out now, not a second one later.
      return n->give_up(base::err(message_of(error, "the notification service did not answer")));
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
    const std::uint64_t turn = n->turn;
    Sender& sender = *n->sender;
    sender.order.ready(turn, std::move(n), markup);
  });
  g_dbus_connection_call(bus, kBusName, kObjectPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, kServiceTimeoutMs, cancellable, answered.function, answered.data);
}

// A bus without the service, and none to start, answers the first call with an error
// that names the service, and the page hears that.
void connect_and_send(std::unique_ptr<Outgoing> n) {
  GCancellable* cancellable = n->sender->cancellable.get();
  auto connected = glib::async([n = std::move(n)](GObject*, GAsyncResult* result) mutable {
    glib::UniquePtr<GError> error;
    n->bus = glib::adopt(g_bus_get_finish(result, glib::out(error)));
    if (!n->bus) return n->give_up(base::err(message_of(error, "no session bus")));
    ask_capabilities_and_send(std::move(n));
  });
  g_bus_get(G_BUS_TYPE_SESSION, cancellable, connected.function, connected.data);
}

class GtkNotifications final : public Notifications {
 public:
  explicit GtkNotifications(std::string application_name) : sender_(std::make_shared<Sender>()) {
    sender_->application_name = std::move(application_name);
  }
  ~GtkNotifications() override {
    sender_->waiting.close();
    g_cancellable_cancel(sender_->cancellable.get());
  }
  GtkNotifications(const GtkNotifications&) = delete;
  GtkNotifications& operator=(const GtkNotifications&) = delete;

  void show(const Notification& notification, NotificationCompletion completion) override {
    // A service that takes calls and never answers would otherwise collect every
    // notification the page sends, each until its time-out.
    auto id = sender_->waiting.enter(completion);
    if (!id) return completion(base::err(std::string(kServiceNotAnswering)));
    auto n = std::make_unique<Outgoing>();
    n->sender = sender_;
    n->id = *id;
    n->title = notification_text(notification.title, kMaxTitleCodePoints, false);
    n->body = notification_text(notification.body.value_or(""), kMaxBodyCodePoints, false);
    // The replies come back to the context the calls leave from: the main one, whatever
    // thread asked.
    glib::idle_add([n = std::move(n)]() mutable {
      n->turn = n->sender->order.take_turn();
      connect_and_send(std::move(n));
    });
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
