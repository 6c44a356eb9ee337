/*
 * Decides for each byte whether a URL component escapes it, appends text with those bytes written
 * as %XX, and percent_decode turns such escapes back into bytes. Most sets nest: path adds bytes
 * to query, userinfo to path, component to userinfo, and the last case adds more. Fragment and
 * special_query branch off this chain.
 */
#include "url/percent_encoding.hpp"

#include "url/url.hpp"

namespace url::detail {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

bool in_encode_set(unsigned char b, EncodeSet set) {
  // Controls, DEL and every byte from 0x80 up are in every set, so each byte of a non-ASCII UTF-8
  // sequence is escaped.
  if (b < 0x20 || b > 0x7E) return true;
  if (set == EncodeSet::c0_control) return false;

  const bool fragment = b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
  if (set == EncodeSet::fragment) return fragment;

  const bool query = b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
  if (set == EncodeSet::query) return query;
  if (set == EncodeSet::special_query) return query || b == '\'';

  // Path builds on query alone, so the apostrophe from special_query is not in it.
  const bool path = query || b == '?' || b == '`' || b == '{' || b == '}';
  if (set == EncodeSet::path) return path;

  const bool userinfo =
      path || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|';
  if (set == EncodeSet::userinfo) return userinfo;

  const bool component = userinfo || (b >= '$' && b <= '&') || b == '+' || b == ',';
  if (set == EncodeSet::component) return component;

  // Reached only for form_urlencoded, the one set not handled above.
  return component || b == '!' || (b >= '\'' && b <= ')') || b == '~';
}

void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (space_as_plus && b == ' ') {
      out.push_back('+');
    } else if (in_encode_set(b, set)) {
      out.push_back('%');
      // High nibble first, in uppercase hex: byte 0xC3 becomes "%C3".
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
}

}  // namespace url::detail

namespace url {

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  const std::size_t n = input.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A '%' without two hex digits after it, as in "%4" or "%zz", is copied as is. Decoded bytes
    // are not checked as UTF-8.
    if (input[i] == '%' && i + 2 < n && detail::is_hex(input[i + 1]) && detail::is_hex(input[i + 2])) {
      out.push_back(static_cast<char>(detail::hex_value(input[i + 1]) * 16 + detail::hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

}  // namespace url
