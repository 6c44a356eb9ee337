// What a page gives as a notification's title or body becomes the text the notification
// service is sent. Whatever the page gave, that text must be valid UTF-8 without NUL (the
// bus carries nothing else), within the cap, free of markup when the service reads
// markup, and exactly what was given when nothing needed changing.
// Input: one byte (bit 0: the service reads markup; the rest: the cap, small so that the
// cut is reached), then the text.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/gtk/notifications.hpp"
#include "fuzz_require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool markup = (data[0] & 1) != 0;
  const std::size_t cap = 1 + (data[0] >> 1) % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string sent = framework::gtk::notification_text(text, cap, markup);

  require(g_utf8_validate(sent.data(), static_cast<gssize>(sent.size()), nullptr));  // also refuses NUL
  if (markup) {
    require(sent.find('<') == std::string::npos && sent.find('>') == std::string::npos);
    require(sent.find('"') == std::string::npos && sent.find('\'') == std::string::npos);
  } else {
    require(static_cast<std::size_t>(g_utf8_strlen(sent.c_str(), -1)) <= cap);
  }
  const bool clean = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
  if (clean && !markup &&
      static_cast<std::size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size()))) <= cap) {
    require(sent == text);
  }
  return 0;
}
