// The host parser and host serialisation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace url::detail {

struct ParsedHost {
  HostKind kind = HostKind::none;
  std::string serialized;  // "[...]" for IPv6, dotted decimal for IPv4
};

// Parses a host; `opaque` is true for non-special schemes. The input is
// well-formed UTF-8 and not empty. nullopt on failure.
std::optional<ParsedHost> parse_host(std::string_view input, bool opaque);

// Whether an ASCII domain's last label is a number, which makes it an IPv4
// address (or a failure).
bool ends_in_a_number(std::string_view domain);

bool is_forbidden_host_code_point(unsigned char c);
bool is_forbidden_domain_code_point(unsigned char c);

}  // namespace url::detail
