// WHATWG URL: parsing (with or without a base), serialisation and the
// components as the URL API exposes them, plus application/x-www-form-urlencoded
// parsing. Values are immutable once parsed; every getter returns a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

// What kind of host a URL carries. URLs without an authority ("mailto:x",
// "sc:/path") have HostKind::none; special URLs other than file: always have
// a non-empty host.
enum class HostKind : std::uint8_t {
  none,    // host is null
  empty,   // host is the empty string (e.g. "file:///x", "sc://")
  domain,  // an ASCII domain after IDNA processing (special schemes only)
  ipv4,
  ipv6,
  opaque,  // a percent-encoded host of a non-special scheme
};

class Url {
 public:
  Url() = default;

  // The serialisation of the whole URL.
  std::string href() const;
  // The ASCII serialisation of the origin; "null" for an opaque origin.
  std::string origin() const;
  // The scheme followed by ":", e.g. "https:".
  std::string protocol() const;
  // The scheme alone, always lower case, e.g. "https".
  std::string scheme() const { return scheme_; }
  std::string username() const { return username_; }
  std::string password() const { return password_; }
  // The serialised host followed by ":" and the port when there is a port.
  std::string host() const;
  // The serialised host ("[::1]" for IPv6), "" when there is none.
  std::string hostname() const { return host_; }
  bool has_host() const { return host_kind_ != HostKind::none; }
  HostKind host_kind() const { return host_kind_; }
  // The port as decimal text, "" when the port is null (including when it
  // equals the scheme's default port).
  std::string port() const;
  std::optional<std::uint16_t> port_number() const { return port_; }
  std::string pathname() const;
  // "" when the query is null or empty, else "?" followed by the query.
  std::string search() const;
  // "" when the fragment is null or empty, else "#" followed by the fragment.
  std::string hash() const;
  // The raw (already encoded) query and fragment; nullopt when null.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool has_query() const { return query_.has_value(); }
  bool has_fragment() const { return fragment_.has_value(); }
  bool has_opaque_path() const { return opaque_path_; }
  bool is_special() const;
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  // Path segments of a hierarchical path (empty for an opaque path).
  const std::vector<std::string>& path_segments() const { return path_; }

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;  // serialised host
  HostKind host_kind_ = HostKind::none;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_path_text_;   // used when opaque_path_
  std::vector<std::string> path_;  // used otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses input against an optional base URL. nullopt on failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
// Parses base first; nullopt when base or input fails.
std::optional<Url> parse(std::string_view input, std::string_view base);

// application/x-www-form-urlencoded parsing: "&"-separated pairs, "+" as a
// space, percent-decoding, invalid UTF-8 replaced by U+FFFD. Empty pieces are
// skipped.
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view input);

// The "domain to ASCII" step of the host parser (UTS #46 processing with the
// forbidden-domain-code-point checks). nullopt on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

// The default port of a special scheme, nullopt for others (and for "file").
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Percent-decodes bytes ("%zz" stays as is).
std::string percent_decode(std::string_view input);

}  // namespace url
