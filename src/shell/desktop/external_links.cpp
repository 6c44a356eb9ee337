#include "shell/desktop/external_links.hpp"

#include <cstdint>

#include "framework/opener.hpp"
#include "shell/maker_config.hpp"
#include "url/url.hpp"

namespace shell {

namespace {

// True when the UTF-8 text holds a C0 control, DEL or a C1 control (U+0080 to U+009F,
// which UTF-8 writes as C2 80 to C2 9F). Mail clients take such characters as header
// or line breaks, so they must not reach a one-line field.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<std::uint8_t>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool mailto_allowed(std::string_view text, const url::Url& link, std::string_view support_address) {
  if (has_control_character(text)) return false;
  if (link.has_host() || link.has_fragment()) return false;
  if (link.pathname() != support_address) return false;
  if (!link.query() || link.query()->empty()) return true;
  bool subject = false;
  bool body = false;
  for (const auto& [name, value] : url::parse_urlencoded(*link.query())) {
    if (name == "subject" && !subject && !has_control_character(value)) {
      subject = true;
    } else if (name == "body" && !body) {
      body = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool external_url_allowed(std::string_view text, std::string_view support_address) {
  auto link = url::parse(text);
  if (!link) return false;
  const std::string scheme = link->scheme();
  if (scheme == "http" || scheme == "https") return link->username().empty() && link->password().empty();
  if (scheme == "mailto") return mailto_allowed(text, *link, support_address);
  return false;
}

base::Result<framework::Json> open_external_url(const framework::AppHandle& app, const std::string& url) {
  if (!external_url_allowed(url, maker::kSupportAddress)) return base::err(std::string(kExternalUrlForbidden));
  auto* opener = app.url_opener();
  // The opener's own text says nothing the page could act on.
  if (opener == nullptr || !opener->open_url(url)) return base::err(std::string(kExternalUrlOpenFailed));
  return framework::Json(nullptr);
}

}  // namespace shell
