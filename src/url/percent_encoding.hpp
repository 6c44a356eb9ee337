// Percent-encode sets and percent-encoding of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace url::detail {

enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,
};

// Whether a byte of UTF-8 text is percent-encoded under the set. Every byte of
// a non-ASCII code point is.
bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends the UTF-8 bytes of text, encoding those in the set. With
// space_as_plus, U+0020 becomes "+" (form serialisation).
void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus = false);

}  // namespace url::detail
