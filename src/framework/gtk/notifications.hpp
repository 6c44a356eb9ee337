#pragma once
// Desktop notifications through the freedesktop notification service on the session bus.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "framework/notifications.hpp"

namespace framework::gtk {

// What a notification shows at most, in code points: a title is one line, a body a few
// lines of a bubble or a centre's entry. Longer texts end in "…" at a code-point boundary.
inline constexpr std::size_t kMaxTitleCodePoints = 256;
inline constexpr std::size_t kMaxBodyCodePoints = 1024;
// Notifications sent whose service has not answered yet; beyond them a service that
// does not answer is told nothing more and the completion hears so at once.
inline constexpr std::size_t kMaxUnanswered = 64;
inline constexpr std::string_view kServiceNotAnswering = "the notification service is not answering";

// The text the service is sent for a page's text: valid UTF-8 (a NUL, which the bus
// cannot carry, and any invalid byte become U+FFFD), cut to `max_code_points`, and
// escaped when the service reads markup in it, so that the person sees exactly the
// characters the page sent.
std::string notification_text(std::string_view text, std::size_t max_code_points, bool markup);

// Shows notifications without holding the thread that asks: each completion hears the
// service's answer to the notification on the main thread (success, or the service's
// error text without the D-Bus error name), or GIO's time-out text when the service has
// not answered a call within 10 s. Destroying the plugin lets go of the completions
// still waiting, unanswered.
std::unique_ptr<Notifications> make_notifications(std::string application_name);

}  // namespace framework::gtk
